// The F0 contour shared by every synthesis method: pitch points of the phoneme lines, linear
// between points and carried across phonemes, or, for an utterance without points, the voice's
// default intonation (declination line per phrase, onset rise, final fall, vowel accents).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "phoneme_line.h"
#include "voice_data.h"

namespace voice {

// A queued phoneme as the contour sees it; times in samples of the voice's rate.
struct ContourSegment {
  int phoneme = 0;
  int64_t start = 0, end = 0;
  bool endsUtterance = false;
  bool startsUtterance = false;  // the first phoneme after an utterance end or a reset
  int64_t phraseStart = 0;       // default intonation: where the current phrase began
  double phraseF0 = 0;
  std::vector<std::pair<double, double>> points;  // pitch points: (sample time, Hz), in order
  bool pitched = false;  // the utterance has had pitch points up to this phoneme
  double anchorF0 = 0;   // F0 where this phoneme's rendering began; 0 at an utterance start
};

class PitchContour {
 public:
  PitchContour(const VoiceData& voice, double fs) : voice_(voice), fs_(fs) { reset(); }
  void reset();
  // Fills a newly queued segment's phrase and pitch fields (its phoneme, start and end set);
  // `startsUtterance` for the first phoneme after an utterance end or a reset.
  void stamp(ContourSegment& s, const std::vector<PitchPoint>& pitch, bool startsUtterance);
  void endUtterance() { lastSilenceSamples_ = 0; }
  // F0 at sample time t of `cur`, given its rendered predecessor and the next queued phoneme
  // (null when not known or at an utterance end). Within 50..400 Hz.
  double at(const ContourSegment& cur, const ContourSegment* prev, const ContourSegment* next,
            int64_t t) const;

 private:
  const VoiceData& voice_;
  const double fs_;
  bool utterancePitched_ = false;
  int64_t lastSilenceSamples_ = 0;  // length of the silence before the next phoneme
  double phraseF0_ = 0;
  int64_t phraseStart_ = 0;
};

}  // namespace voice
