/*
 * Turns one line of text into a PhonemeLine, whose kind tells the caller which other fields count.
 * The line is first stripped of its comment and carriage return, then cut into fields that are
 * views of the caller's text. The first field decides between a flush and a phoneme, and the rest
 * are checked from left to right. The first fault found ends the parse with a message.
 */
#include "phoneme_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace voice {
namespace {

// Fields are separated by spaces and tabs only: any other character belongs to a field, so a
// symbol such as "a,60000,50" stays one (unknown) symbol instead of becoming a duration and a
// pitch point.
bool isSeparator(char c) { return c == ' ' || c == '\t'; }

// from_chars takes no leading plus, so it is removed first. The whole field must be used up, which
// refuses "120ms"; "inf" and "nan" do parse and are refused by the finite test.
bool toNumber(std::string_view w, double& out) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
  return ec == std::errc() && end == w.data() + w.size() && std::isfinite(out);
}

}  // namespace

PhonemeLine parsePhonemeLine(std::string_view line) {
  PhonemeLine result;
  size_t semicolon = line.find(';');
  if (semicolon != std::string_view::npos) line = line.substr(0, semicolon);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a CRLF line end
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSeparator(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !isSeparator(line[j])) ++j;
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j;
  }
  if (fields.empty()) return result;
  // Pitch points read before the fault may remain in the result, so check the kind first.
  auto fail = [&](std::string what) {
    result.kind = PhonemeLine::Kind::kError;
    result.error = std::move(what);
    return result;
  };
  if (fields[0] == "#") {
    if (fields.size() != 1) return fail("a flush line holds '#' alone");
    result.kind = PhonemeLine::Kind::kFlush;
    return result;
  }
  if (fields.size() < 2) return fail("missing duration after '" + std::string(fields[0]) + "'");
  if (fields[0].size() > 64) return fail("phoneme symbol longer than 64 bytes");
  double duration;
  if (!toNumber(fields[1], duration))
    return fail("duration '" + std::string(fields[1]).substr(0, 64) + "' is not a number");
  if (duration < 0 || duration > kMaxPhonemeMs)
    return fail("duration " + std::string(fields[1]) + " is outside 0..60000 ms");
  // "a 100 50 120" leaves two fields after the duration and passes; "a 100 50" leaves one and is
  // refused.
  if ((fields.size() - 2) % 2 != 0) return fail("pitch points come in pairs (position, Hz)");
  for (size_t k = 2; k + 1 < fields.size(); k += 2) {
    double position, frequency;
    if (!toNumber(fields[k], position) || !toNumber(fields[k + 1], frequency))
      return fail("pitch point '" + std::string(fields[k]).substr(0, 64) + " " +
                  std::string(fields[k + 1]).substr(0, 64) + "' is not two numbers");
    if (frequency < 1 || frequency > 2000)
      return fail("pitch " + std::string(fields[k + 1]).substr(0, 64) +
                  " Hz is outside 1..2000 Hz");
    result.pitch.push_back({std::clamp(position, 0.0, 100.0), frequency});
  }
  // Stable, so points at one position keep their written order: "50 100 50 200" remains a jump
  // from 100 up to 200 Hz.
  std::stable_sort(result.pitch.begin(), result.pitch.end(),
                   [](const PitchPoint& a, const PitchPoint& b) {
                     return a.positionPercent < b.positionPercent;
                   });
  result.kind = PhonemeLine::Kind::kPhoneme;
  result.symbol = std::string(fields[0]);
  result.durationMs = duration;
  return result;
}

}  // namespace voice
