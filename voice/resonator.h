// Second-order digital resonator and antiresonator at a fixed sample rate. State is kept when
// coefficients change, so formants can move without clicks.
#pragma once

#include <cmath>

namespace voice {

class Resonator {
 public:
  // Unity gain at 0 Hz: the cascade's relative formant levels then come out by themselves.
  void set(double frequency, double bandwidth, double sampleRate) {
    const double r = std::exp(-M_PI * bandwidth / sampleRate);
    c_ = -r * r;
    b_ = 2 * r * std::cos(2 * M_PI * frequency / sampleRate);
    a_ = 1 - b_ - c_;
  }
  // About 0 dB at the peak instead of at 0 Hz, which makes parallel amplitudes easy to calibrate.
  void setPeakNormalised(double frequency, double bandwidth, double sampleRate) {
    const double r = std::exp(-M_PI * bandwidth / sampleRate);
    const double theta = 2 * M_PI * frequency / sampleRate;
    c_ = -r * r;
    b_ = 2 * r * std::cos(theta);
    a_ = (1 - r) * std::sqrt(1 - 2 * r * std::cos(2 * theta) + r * r);
  }
  double step(double x) {
    // Ordered so that the last sample's output waits for one multiply-add only: blocks of
    // samples then run at the speed of the recurrence, not of the chain of operations.
    const double ax = a_ * x;
    const double y = b_ * y1_ + (c_ * y2_ + ax);
    y2_ = y1_;
    y1_ = y;
    return y;
  }
  void clear() { y1_ = y2_ = 0; }

 private:
  double a_ = 1, b_ = 0, c_ = 0, y1_ = 0, y2_ = 0;
};

// The inverse of a unity-gain resonator: a pair of zeros. Run in double: its coefficients are
// large at low frequencies.
class AntiResonator {
 public:
  void set(double frequency, double bandwidth, double sampleRate) {
    const double r = std::exp(-M_PI * bandwidth / sampleRate);
    const double c = -r * r;
    const double b = 2 * r * std::cos(2 * M_PI * frequency / sampleRate);
    const double a = 1 - b - c;
    a_ = 1 / a;
    b_ = -b / a;
    c_ = -c / a;
  }
  double step(double x) {
    const double y = a_ * x + (b_ * x1_ + c_ * x2_);
    x2_ = x1_;
    x1_ = x;
    return y;
  }
  void clear() { x1_ = x2_ = 0; }

 private:
  double a_ = 1, b_ = 0, c_ = 0, x1_ = 0, x2_ = 0;
};

}  // namespace voice
