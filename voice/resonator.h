// Second-order digital resonator and antiresonator at a fixed sample rate. State is kept when
// coefficients change, so formants can move without clicks.
#pragma once

#include <algorithm>
#include <cmath>

namespace voice {

// cos(x) for 0 <= x <= pi and exp(-x) for x >= 0, to about 1e-12: the coefficients are
// recomputed every few ms while formants move, and these cost a fraction of the library calls.
inline double cosUpToPi(double x) {
  const bool upper = x > M_PI / 2;
  const double y = upper ? M_PI - x : x, z = y * y;
  // Taylor series to z^8: the last term left out is below 6e-13 for |y| <= pi/2.
  double c = 1.0 / 20922789888000.0;
  c = c * -z + 1.0 / 87178291200.0;
  c = c * z - 1.0 / 479001600.0;
  c = c * z + 1.0 / 3628800.0;
  c = c * z - 1.0 / 40320.0;
  c = c * z + 1.0 / 720.0;
  c = c * z - 1.0 / 24.0;
  c = c * z + 0.5;
  c = 1 - c * z;
  return upper ? -c : c;
}
inline double expMinus(double x) {
  if (x > 1.5 || x < 0) return std::exp(-x);
  // exp(-x) = exp(-x/4)^4, the inner one by its Taylor series to x^9 (error below 1e-13).
  const double y = -x / 4;
  double e = 1.0 / 362880.0;
  e = e * y + 1.0 / 40320.0;
  e = e * y + 1.0 / 5040.0;
  e = e * y + 1.0 / 720.0;
  e = e * y + 1.0 / 120.0;
  e = e * y + 1.0 / 24.0;
  e = e * y + 1.0 / 6.0;
  e = e * y + 0.5;
  e = e * y + 1.0;
  e = e * y + 1.0;
  e *= e;
  return e * e;
}
// cos(2 pi f / fs), f clamped to 0..fs/2.
inline double cosOf(double frequency, double sampleRate) {
  return cosUpToPi(2 * M_PI * std::clamp(frequency / sampleRate, 0.0, 0.5));
}

// The pole radius of a bandwidth: what the set...Radius functions below take, so that a caller
// whose bandwidth holds while the frequency moves computes it once.
inline double poleRadius(double bandwidth, double sampleRate) {
  return expMinus(M_PI * bandwidth / sampleRate);
}

class Resonator {
 public:
  // Unity gain at 0 Hz: the cascade's relative formant levels then come out by themselves.
  void set(double frequency, double bandwidth, double sampleRate) {
    setRadius(frequency, poleRadius(bandwidth, sampleRate), sampleRate);
  }
  void setRadius(double frequency, double r, double sampleRate) {
    c_ = -r * r;
    b_ = 2 * r * cosOf(frequency, sampleRate);
    a_ = 1 - b_ - c_;
  }
  // About 0 dB at the peak instead of at 0 Hz, which makes parallel amplitudes easy to calibrate.
  void setPeakNormalised(double frequency, double bandwidth, double sampleRate) {
    setPeakNormalisedRadius(frequency, poleRadius(bandwidth, sampleRate), sampleRate);
  }
  void setPeakNormalisedRadius(double frequency, double r, double sampleRate) {
    const double cosine = cosOf(frequency, sampleRate);
    c_ = -r * r;
    b_ = 2 * r * cosine;
    // cos(2 theta) = 2 cos(theta)^2 - 1
    a_ = (1 - r) * std::sqrt(1 - 2 * r * (2 * cosine * cosine - 1) + r * r);
  }
  double step(double x) {
    // Ordered so that the last sample's output waits for one multiply-add only: blocks of
    // samples then run at the speed of the recurrence, not of the chain of operations. That is
    // one fused instruction in the FMA clone of the sample loop (Synthesizer::renderChunk); the
    // default clone, and builds without those clones (sanitizers, clang), do a multiply and an add.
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
    setRadius(frequency, poleRadius(bandwidth, sampleRate), sampleRate);
  }
  void setRadius(double frequency, double r, double sampleRate) {
    const double c = -r * r;
    const double b = 2 * r * cosOf(frequency, sampleRate);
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
