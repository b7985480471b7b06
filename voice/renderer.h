// What the engine asks of a synthesis method: phonemes in, samples at the voice's rate out.
// A phoneme is rendered once the phoneme after it is known (its end depends on it), at once when
// it is the silence "_", and at an utterance end. Output depends only on the phonemes, never on
// how reads and writes interleave, except that a contour switches from the default intonation to
// the file's pitch points at the first point it has seen.
#pragma once

#include <cstddef>
#include <vector>

#include "phoneme_line.h"

namespace voice {

class Renderer {
 public:
  virtual ~Renderer() = default;
  // Queues a phoneme (an index into the voice) of `durationMs`; its pitch points join the
  // utterance's contour.
  virtual void push(int phoneme, double durationMs, const std::vector<PitchPoint>& pitch) = 0;
  // Ends the utterance: everything queued may be rendered, and the next phoneme starts afresh.
  virtual void endUtterance() = 0;
  // Renders at most `max` samples of what is ready (full scale +-1.0, before volume and
  // limiting). Stops at an utterance end and then sets *utteranceEnded.
  virtual size_t render(float* out, size_t max, bool* utteranceEnded) = 0;
  // Phonemes queued and not yet rendered completely.
  virtual size_t queued() const = 0;
  // Pitch points held for the contour.
  virtual size_t pitchPoints() const = 0;
  // Drops everything queued and the sound state; time starts again at 0.
  virtual void reset() = 0;
};

}  // namespace voice
