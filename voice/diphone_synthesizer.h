// The diphone synthesizer: concatenation of recorded diphones with pitch-synchronous overlap-add
// (TD-PSOLA). A phoneme is the second half of the unit from the previous phoneme to it and the
// first half of the unit from it to the next one, both stretched alike to fill the phoneme's
// duration; a stop's or affricate's two halves play at the recording's pace instead, so that its
// release (where place and voicing are heard) is never squeezed, and its closure fills the rest.
// Output pitch marks follow the F0 contour in voiced stretches and the recording's own spacing in
// noise; between two marks the output fades from the period after the first grain's analysis mark
// to the period before the second's, so successive grains, also across the join of two units,
// always cross-fade over one period.
//
// With the voice's cluster_units, a unit the database recorded inside a consonant cluster (phones
// "s_" and "_t") replaces the plain unit between those two consonants; the voice's replace_unit
// keys name other units to play in place of a pair's own. The voice's gain scales the output.
//
// A diphone the database lacks is built from the units nearest to it: the first phone's half
// from its unit into silence (or, lacking that, its first unit in database order), the second's
// from silence into it (likewise). Silences never sound as digital zeros: they play the
// recording's own pause, and their last grain ends with them, so that the phoneme after a pause
// starts with its own first period wherever the pause's marks fall.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "diphone_database.h"
#include "pitch_contour.h"
#include "renderer.h"
#include "voice_data.h"

namespace voice {

class DiphoneSynthesizer final : public Renderer {
 public:
  // Checks that the database covers the voice (every phoneme's unit known, the silence's unit
  // with a unit to itself, every phone with a unit on each side); null with `error` otherwise.
  // `voice` must outlive the synthesizer; the database is shared.
  static std::unique_ptr<DiphoneSynthesizer> create(const VoiceData& voice,
                                                    std::shared_ptr<const DiphoneDatabase> database,
                                                    std::string& error);

  void push(int phoneme, double durationMs, const std::vector<PitchPoint>& pitch) override;
  void endUtterance() override;
  size_t render(float* out, size_t max, bool* utteranceEnded) override;
  size_t queued() const override { return queue_.size(); }
  size_t pitchPoints() const override { return queuedPoints_; }
  void reset() override;

 private:
  // A stretch of one unit's samples, [from, to).
  struct Half {
    const DiphoneUnit* unit = nullptr;
    uint32_t from = 0, to = 0;
  };
  struct Pairing {
    Half firstRight, secondLeft;  // the first phone's second half, the second phone's first half
  };
  struct Grain {
    const DiphoneUnit* unit = nullptr;
    int64_t time = 0;    // output sample time of its synthesis mark
    int64_t source = 0;  // its analysis mark, a sample index into the unit
    int32_t period = 0;  // samples to the next synthesis mark
    // Near a join, the other unit's period at its edge, mixed in at `mix` (0..0.5).
    const DiphoneUnit* partner = nullptr;
    int64_t partnerSource = 0;
    float mix = 0;
  };

  DiphoneSynthesizer(const VoiceData& voice, std::shared_ptr<const DiphoneDatabase> database);
  bool prepare(std::string& error);
  Pairing pairing(int leftPhone, int rightPhone) const;
  bool isSilence(const ContourSegment& s) const;
  bool keepsRelease(const ContourSegment& s) const;
  bool ready() const;
  void popFront();
  void planFront();
  Grain grainAt(int64_t time) const;
  void blendAtJoin(Grain& g, int64_t middle) const;
  void renderSpan(int64_t from, int64_t to, float* out);

  const VoiceData& voice_;
  std::shared_ptr<const DiphoneDatabase> database_;
  const double fs_;
  const int64_t joinSpan_;  // output samples either side of a join over which units are blended
  const float scale_;  // from the database's 16-bit samples to full scale, with the voice's gain
  std::vector<int> phoneOf_;  // voice phoneme -> database phone
  static constexpr int kPairKey = 1 << 16;
  // Units played in place of a pair's own (cluster units, replace_unit): left * kPairKey + right.
  std::unordered_map<int, const DiphoneUnit*> replacedUnits_;
  int silencePhone_ = -1;
  std::vector<Half> fallbackRight_, fallbackLeft_;  // per database phone

  PitchContour contour_;
  std::deque<ContourSegment> queue_;
  std::optional<ContourSegment> prev_;
  size_t queuedPoints_ = 0;
  bool newUtterance_ = true, endedWithEmptyQueue_ = false;
  double cumulativeMs_ = 0;
  int64_t cursor_ = 0;
  double lastF0_ = 0;
  bool anchorAfterSilence_ = false;  // prev_ is a silence: lastF0_ is taken again (render)

  // The plan of the phoneme being rendered.
  bool planned_ = false;
  Half left_, right_, lookahead_;    // lookahead_: where marks past the phoneme's end read
  int64_t firstHalf_ = 0;            // output samples given to left_
  int64_t lookaheadLength_ = 0;      // output samples over which lookahead_ is spread
  bool lookaheadContinues_ = false;  // lookahead_ goes on from right_'s end (no next phoneme)
  bool releaseKept_ = false;         // a stop or affricate: halves played at the recording's pace
  bool releaseSqueezed_ = false;     // ...but its release half too long for it: squeezed
  bool lookaheadKept_ = false;       // the next phoneme is one: lookahead_ likewise
  bool haveGrains_ = false;
  Grain g0_, g1_;
};

}  // namespace voice
