// One line of a phoneme file: "symbol duration [position pitch]...", a flush "#", or nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace voice {

struct PitchPoint {
  double positionPercent;  // 0..100 of the phoneme's duration
  double frequencyHz;
};

struct PhonemeLine {
  enum class Kind { kEmpty, kFlush, kPhoneme, kError } kind = Kind::kEmpty;
  std::string symbol;
  double durationMs = 0;
  std::vector<PitchPoint> pitch;
  std::string error;  // kError: what is wrong with the line
};

// Longest accepted phoneme duration: a minute; longer values are refused as malformed.
constexpr double kMaxPhonemeMs = 60000;

// Parses one line without its line feed. A ';' starts a comment; fields are separated by spaces
// and tabs only (a carriage return ending the line is dropped). Positions are clamped to 0..100;
// frequencies must lie within 1..2000 Hz.
PhonemeLine parsePhonemeLine(std::string_view line);

}  // namespace voice
