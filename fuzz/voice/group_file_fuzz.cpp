// Diphone group files through the reader of group2voice: whatever the bytes, it returns units
// that keep its promises or refuses them with a message.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "group_file.h"

// Hands the input once to parseGroupFile as a view with an explicit length, so NUL bytes inside it
// reach the reader, and traps if a refusal carries no message or a returned unit fails a check on
// its sizes, ranges or frames.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<group2voice::GroupUnit> units;
  std::string error;
  if (!group2voice::parseGroupFile(std::string_view(reinterpret_cast<const char*>(data), size),
                                   units, error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  for (const group2voice::GroupUnit& u : units) {
    // boundaryFrame is an index into frames: with 5 frames, 4 passes and 5 traps.
    if (u.left.empty() || u.right.empty() || u.frames.empty() ||
        u.boundaryFrame >= u.frames.size() || u.residual.empty() ||
        u.residual.size() > group2voice::kMaxResidualSamples || u.rate < 8000 || u.rate > 48000)
      __builtin_trap();
    for (size_t f = 0; f < u.frames.size(); ++f) {
      const group2voice::LpcFrame& frame = u.frames[f];
      // Finiteness is tested first because a NaN time would make the <= comparison false. Times
      // must rise strictly, so two equal ones trap.
      if (!std::isfinite(frame.time) || !std::isfinite(frame.power) ||
          frame.coefficients.size() != u.frames[0].coefficients.size() ||
          (f > 0 && frame.time <= u.frames[f - 1].time))
        __builtin_trap();
      for (double a : frame.coefficients) {
        if (!std::isfinite(a)) __builtin_trap();
      }
    }
  }
  return 0;
}
