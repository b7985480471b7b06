#include "bus/phoneme_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kPhonemeDuration[] = " 90";
constexpr char kFinalSilence[] = "_ 90";

// Opens the phoneme file for writing from its start. An existing file is overwritten in place and
// cut to its new length once written, which gives the same file as truncating it on opening
// but spares the file system freeing and reallocating its block on every message (a few hundred
// microseconds before the viseme message can leave).
FILE* openFromStart(const char* path) {
  FILE* file = std::fopen(path, "r+");
  return file != nullptr ? file : std::fopen(path, "w");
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

bool writePhonemeFile(const char* path, const char* text) {
  FILE* file = openFromStart(path);
  if (file == nullptr) return false;
  bool ok = true;
  const char* cursor = text;
  while (*cursor != '\0') {
    while (*cursor == ' ') ++cursor;
    size_t length = std::strcspn(cursor, " ");
    if (length == 0) break;
    ok = std::fwrite(cursor, 1, length, file) == length && ok;
    ok = std::fprintf(file, "%s\n", kPhonemeDuration) > 0 && ok;
    ok = std::fflush(file) == 0 && ok;
    cursor += length;
  }
  ok = std::fprintf(file, "%s\n", kFinalSilence) > 0 && ok;
  return closeAtEnd(file, ok);
}

bool writePhonemeLines(const char* path, const std::vector<std::string>& lines) {
  FILE* file = openFromStart(path);
  if (file == nullptr) return false;
  bool ok = true;
  for (const std::string& line : lines) {
    ok = std::fprintf(file, "%s\n", line.c_str()) > 0 && ok;
    ok = std::fflush(file) == 0 && ok;
  }
  return closeAtEnd(file, ok);
}
