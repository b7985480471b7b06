// The formant synthesizer: a cascade/parallel formant model driven by each phoneme's targets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "phoneme_line.h"
#include "pitch_contour.h"
#include "renderer.h"
#include "resonator.h"
#include "voice_data.h"

namespace voice {

class Synthesizer : public Renderer {
 public:
  // `voice` must outlive the synthesizer.
  explicit Synthesizer(const VoiceData& voice);

  void push(int phoneme, double durationMs, const std::vector<PitchPoint>& pitch) override;
  void endUtterance() override;
  size_t render(float* out, size_t max, bool* utteranceEnded) override;
  size_t queued() const override { return queue_.size(); }
  size_t pitchPoints() const override { return queuedPoints_; }
  void reset() override;

 private:
  using Segment = ContourSegment;
  struct Frame;
  // The transitions at a phoneme's two edges per track (F1..F4, B1..B3): length in samples
  // (0: none) and the boundary value.
  struct Edges {
    bool valid = false, hasNext = false;
    double inLen[7], inEdge[7], outLen[7], outEdge[7];
  };
  const Edges& edges(const Segment& cur, const Segment* prev, const Segment* next) const;

  bool ready() const;
  void restartExcitation();
  void popFront();
  void renderChunk(size_t n, float* out);
  void computeFrame(const Segment& cur, const Segment* prev, const Segment* next, int64_t t,
                    Frame& f) const;
  double formantTarget(const Segment& s, const Segment* prev, const Segment* next, int j,
                       int64_t t) const;
  double formantValue(const Segment& cur, const Segment* prev, const Segment* next, int j,
                      int64_t t) const;
  double boundaryValue(const Segment& a, const Segment* aPrev, const Segment& b,
                       const Segment* bNext, int j) const;
  double transitionSamples(const Segment& a, const Segment& b, int j) const;
  void sources(const Segment& cur, const Segment* prev, const Segment* next, int64_t t,
               Frame& f) const;
  void clearFilters();
  size_t takeCarry(float* out, size_t max);

  const VoiceData& voice_;
  const double fs_;
  std::deque<Segment> queue_;
  std::optional<Segment> prev_;  // the last rendered phoneme of the current utterance
  PitchContour contour_;
  size_t queuedPoints_ = 0;
  double lastF0_ = 0;  // F0 at the end of the last rendered chunk of the utterance
  bool endedWithEmptyQueue_ = false;
  bool anchorAfterSilence_ = false;  // the phoneme after the last rendered silence has no F0 yet
  bool newUtterance_ = true;
  double cumulativeMs_ = 0;
  int64_t cursor_ = 0;

  // Sound state, kept across chunks.
  Resonator cascade_[6], nasalPole_, parallel_[5], notchPole_;
  AntiResonator nasalZero_, notchZero_;
  double av_ = 0, ah_ = 0, af_ = 0, ab_ = 0, parAmp_[5] = {0, 0, 0, 0, 0};
  double periodPos_ = 0, periodLen_ = 0, openLen_ = 0;
  double tiltState_ = 0, tiltRho_ = 0, noiseState_ = 0, radiationPrev_ = 0;
  double dcIn_ = 0, dcOut_ = 0, gain_ = 1, aspirationGain_ = 1, noiseGain_ = 1;
  std::vector<std::array<double, 6>> parallelLin_;  // per phoneme: A2..A6, AB as amplitudes
  struct LinCache {
    double db = -1e300, value = 0;
  };
  mutable LinCache levels_[3];  // the last voicing, aspiration and frication level converted
  mutable Edges edges_;         // of the phoneme at the front of the queue
  // Frequency and bandwidth each resonator's coefficients were last set for (-1: none), so that
  // steady frames skip the recomputation: cascade F1..F4, nasal pole, nasal zero, parallel 1..5,
  // the notch's pole and zero.
  double coefficientKey_[26];
  double radius_[13];  // the pole radius of each slot's bandwidth
  uint32_t noiseSeed_ = 0x2545F491u;
  uint32_t floorSeed_ = 0x9E3779B9u;  // the noise floor's own generator
  double highIn_[2] = {0, 0};         // the last two samples into the high band's difference
  double floorInLoop_ = 0;            // the floor's scale inside the sample loop
  double highAmp_ = 0, floorAmp_ = 0, pulseAmp_ = 1, jitter_ = 0, shimmer_ = 0;
  double flutterTime_ = 0;
  int64_t quietSamples_ = 0;
  std::vector<float> carry_;  // rendered, not yet handed out
  size_t carryHead_ = 0;
};

}  // namespace voice
