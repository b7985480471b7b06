#include "pitch_contour.h"

#include <algorithm>
#include <cmath>

namespace voice {
namespace {

constexpr double kPhraseResetMs = 250;  // a pause this long starts a new declination line

}  // namespace

void PitchContour::reset() {
  utterancePitched_ = false;
  lastSilenceSamples_ = 0;
  phraseF0_ = voice_.f0Start;
  phraseStart_ = 0;
}

void PitchContour::stamp(ContourSegment& s, const std::vector<PitchPoint>& pitch,
                         bool startsUtterance) {
  const bool silent = voice_.phonemes[s.phoneme].phonemeClass == PhonemeClass::kSilence;
  if (startsUtterance) {
    utterancePitched_ = false;
    phraseF0_ = voice_.f0Start;
    phraseStart_ = s.start;
  } else if (!silent && lastSilenceSamples_ >= kPhraseResetMs * fs_ / 1000) {
    phraseF0_ = std::max(voice_.f0Floor + 5, phraseF0_ * 0.95);
    phraseStart_ = s.start;
  }
  if (silent) {
    lastSilenceSamples_ += s.end - s.start;
  } else if (s.end > s.start) {
    lastSilenceSamples_ = 0;
  }
  s.startsUtterance = startsUtterance;
  s.phraseStart = phraseStart_;
  s.phraseF0 = phraseF0_;
  for (const PitchPoint& p : pitch) {
    s.points.emplace_back(double(s.start) + p.positionPercent / 100 * double(s.end - s.start),
                          p.frequencyHz);
  }
  utterancePitched_ = utterancePitched_ || !s.points.empty();
  s.pitched = utterancePitched_;
}

double PitchContour::at(const ContourSegment& cur, const ContourSegment* prev,
                        const ContourSegment* next, int64_t t) const {
  double f;
  if (cur.pitched || (next && next->pitched)) {
    // Linear from the left neighbour of t (a point of this phoneme, or the anchor where it
    // began) to the right one (a later point of this phoneme, or the next phoneme's first).
    const double x = double(t);
    auto right =
        std::upper_bound(cur.points.begin(), cur.points.end(), x,
                         [](double v, const std::pair<double, double>& p) { return v < p.first; });
    std::pair<double, double> l{0, 0}, r{0, 0};
    if (right != cur.points.begin()) {
      l = *(right - 1);
    } else if (cur.anchorF0 > 0) {
      l = {double(cur.start), cur.anchorF0};
    }
    if (right != cur.points.end()) {
      r = *right;
    } else if (next && !next->points.empty()) {
      r = next->points.front();
    }
    if (l.second > 0 && r.second > 0) {
      f = r.first > l.first ? l.second + (r.second - l.second) * (x - l.first) / (r.first - l.first)
                            : r.second;
    } else {
      f = l.second > 0 ? l.second : r.second > 0 ? r.second : voice_.f0Start;
    }
    return std::clamp(f, 50.0, 400.0);
  }
  const auto& ph = voice_.phonemes;
  const double sinceMs = double(t - cur.phraseStart) * 1000 / fs_;
  f = std::max(voice_.f0Floor, cur.phraseF0 - voice_.declinationHzPerS * sinceMs / 1000);
  if (sinceMs < 120) f = voice_.f0Onset + (f - voice_.f0Onset) * sinceMs / 120;
  const double dur = double(cur.end - cur.start);
  const double x = dur > 0 ? double(t - cur.start) / dur : 0;
  const PhonemeClass c = ph[cur.phoneme].phonemeClass;
  // The final fall, on the last sound before a silence (a silence itself, which may not know what
  // follows it, holds the line).
  if (c != PhonemeClass::kSilence &&
      (!next || ph[next->phoneme].phonemeClass == PhonemeClass::kSilence)) {
    f += (std::min(f, voice_.f0Final) - f) * x;
  }
  if (c == PhonemeClass::kVowel) {
    if (dur * 1000 / fs_ > 120) f *= 1 + 0.06 * std::sin(M_PI * x);
    if (prev && !ph[prev->phoneme].voiced &&
        ph[prev->phoneme].phonemeClass != PhonemeClass::kSilence) {
      const double ms = double(t - cur.start) * 1000 / fs_;
      f *= 1 + 0.07 * std::max(0.0, 1 - ms / 50);
    }
  }
  return std::clamp(f, 50.0, 400.0);
}

}  // namespace voice
