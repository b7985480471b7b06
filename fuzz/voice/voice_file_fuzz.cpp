// Voice files: the parser, and a voice it accepts driven through the synthesizer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "synthesizer.h"
#include "voice_data.h"

// Parses the input as a voice, pushes at most its first 64 phonemes through a synthesizer and
// renders until the utterance ends, trapping on a refusal without a message or on a NaN sample.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  voice::VoiceData voice;
  std::string error;
  if (!voice::parseVoice(std::string_view(reinterpret_cast<const char*>(data), size), voice,
                         error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  voice::Synthesizer synth(voice);
  const std::vector<voice::PitchPoint> pitch = {{0, 120}, {100, 90}};
  for (size_t i = 0; i < voice.phonemes.size() && i < 64; ++i) synth.push(int(i), 30, pitch);
  synth.endUtterance();
  float out[1024];
  bool ended = false;
  for (int guard = 0; guard < 10000; ++guard) {
    const size_t n = synth.render(out, 1024, &ended);
    for (size_t k = 0; k < n; ++k) {
      if (!(out[k] == out[k])) __builtin_trap();  // NaN
    }
    if (n == 0 && ended) break;
    // An empty render before the end stops the loop only once nothing is queued; otherwise it
    // retries until the guard runs out, which is not a failure.
    if (n == 0 && !ended && synth.queued() == 0) break;
  }
  return 0;
}
