#include "bus/phoneme_file.h"

#include <unistd.h>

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

// Writes one token; returns false when the write fails. `rewritten` tells whether it held a
// character with a meaning.
bool writeToken(FILE* file, const char* token, size_t length, bool& rewritten) {
  rewritten = std::strcspn(token, kPhonemeFileMeaningfulCharacters) < length;
  if (!rewritten) return std::fwrite(token, 1, length, file) == length;
  std::string safe(token, length);
  for (char& c : safe)
    if (c != '\0' && std::strchr(kPhonemeFileMeaningfulCharacters, c) != nullptr)
      c = kPhonemeFileReplacement;
  return std::fwrite(safe.data(), 1, length, file) == length;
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

PhonemeFileResult writePhonemeFile(const char* path, const char* text, unsigned durationMs) {
  PhonemeFileResult result;
  FILE* file = openFromStart(path);
  if (file == nullptr) return result;
  bool ok = true;
  const char* cursor = text;
  while (*cursor != '\0') {
    while (*cursor == ' ') ++cursor;
    size_t length = std::strcspn(cursor, " ");
    if (length == 0) break;
    bool rewritten = false;
    ok = writeToken(file, cursor, length, rewritten) && ok;
    if (rewritten) ++result.rewrittenTokens;
    ok = std::fprintf(file, " %u\n", durationMs) > 0 && ok;
    ok = std::fflush(file) == 0 && ok;
    cursor += length;
  }
  ok = std::fprintf(file, "_ %u\n", durationMs) > 0 && ok;
  result.written = closeAtEnd(file, ok);
  return result;
}

PhonemeFileResult writePhonemeLines(const char* path, const std::vector<std::string>& lines) {
  PhonemeFileResult result;
  FILE* file = openFromStart(path);
  if (file == nullptr) return result;
  bool ok = true;
  for (const std::string& line : lines) {
    ok = std::fprintf(file, "%s\n", line.c_str()) > 0 && ok;
    ok = std::fflush(file) == 0 && ok;
  }
  result.written = closeAtEnd(file, ok);
  return result;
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
