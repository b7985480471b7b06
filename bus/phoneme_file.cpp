#include "bus/phoneme_file.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/work_file.h"

namespace {

// Opens the phoneme file for writing from its start. An existing file is overwritten in place and
// cut to its new length once written, which gives the same file as truncating it on opening
// but spares the file system freeing and reallocating its block on every message (a few hundred
// microseconds before the viseme message can leave).
FILE* openFromStart(const char* path) {
  const int fd = platform::openWorkFile(path, false);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) ::close(fd);
  return file;
}

// Flushes, cuts the file where the writing ended and closes it; false when any step (or `ok`)
// failed.
bool closeAtEnd(FILE* file, bool ok) {
  ok = std::fflush(file) == 0 && ok;
  long end = std::ftell(file);
  ok = end >= 0 && ftruncate(fileno(file), end) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

}  // namespace

PhonemeLines phonemeTextLines(std::string_view text, unsigned durationMs) {
  PhonemeLines result;
  const std::string duration = ' ' + std::to_string(durationMs);
  size_t cursor = 0;
  for (;;) {
    cursor = text.find_first_not_of(' ', cursor);
    if (cursor == std::string_view::npos) break;
    const size_t end = std::min(text.find(' ', cursor), text.size());
    std::string token(text.substr(cursor, end - cursor));
    if (token.find_first_of(kPhonemeFileMeaningfulCharacters) != std::string::npos) {
      ++result.rewrittenTokens;
      for (char& c : token)
        if (c != '\0' && std::strchr(kPhonemeFileMeaningfulCharacters, c) != nullptr)
          c = kPhonemeFileReplacement;
    }
    result.lines.push_back(token + duration);
    cursor = end;
  }
  result.lines.push_back("_" + duration);
  return result;
}

bool writePhonemeLines(const char* path, const std::vector<std::string>& lines) {
  FILE* file = openFromStart(path);
  if (file == nullptr) return false;
  bool ok = true;
  for (const std::string& line : lines) {
    ok = std::fwrite(line.data(), 1, line.size(), file) == line.size() && ok;
    ok = std::fputc('\n', file) != EOF && ok;
    ok = std::fflush(file) == 0 && ok;
  }
  return closeAtEnd(file, ok);
}

PhonemeFileResult writePhonemeFile(const char* path, const char* text, unsigned durationMs) {
  const PhonemeLines lines = phonemeTextLines(text, durationMs);
  return {writePhonemeLines(path, lines.lines), lines.rewrittenTokens};
}

std::vector<std::string> linesAtRate(const std::vector<std::string>& lines, double rate) {
  if (rate == 1.0) return lines;
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) {
    // "SYMBOL DURATION [POSITION PITCH]...": the positions are percentages of the duration, so
    // the pitch contour stretches with it.
    const size_t symbolEnd = line.find(' ');
    const size_t durationEnd =
        symbolEnd == std::string::npos ? symbolEnd : line.find(' ', symbolEnd + 1);
    unsigned long durationMs = 0;
    if (symbolEnd == std::string::npos ||
        std::sscanf(line.c_str() + symbolEnd, " %lu", &durationMs) != 1) {
      out.push_back(line);
      continue;
    }
    std::string scaled = line.substr(0, symbolEnd + 1);
    scaled += std::to_string(std::lround(static_cast<double>(durationMs) / rate));
    if (durationEnd != std::string::npos) scaled += line.substr(durationEnd);
    out.push_back(std::move(scaled));
  }
  return out;
}
