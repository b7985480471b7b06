// Arbitrary bytes as a text to refuse or accept, as a text to cut into clauses, and as one clause
// of espeak-ng's output for both tables: no crash, and every line a symbol and a duration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "text/text_speech.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // An accepted text cuts into non-empty clauses without line ends (a blank line would cut it
  // again inside espeak-ng).
  if (text::refusal(input).empty())
    for (const text::Clause& clause : text::splitClauses(input))
      if (clause.text.empty() || clause.text.find('\n') != std::string::npos) std::abort();
  const auto boundary = static_cast<text::Boundary>(data[0] % 4);
  for (const char* voice : {"fr3", "us1"}) {
    text::Speech speech;
    const auto language = data[0] & 0x80 ? text::Language::kEnglish : text::Language::kFrench;
    text::appendClause(input, boundary, (data[0] & 0x40) != 0, language, voice, speech);
    for (const std::string& line : speech.lines) {
      char symbol[32];
      int duration = -1;
      if (std::sscanf(line.c_str(), "%31s %d", symbol, &duration) != 2 || duration < 0)
        std::abort();
    }
  }
  return 0;
}
