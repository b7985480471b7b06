// The phoneme file that the agent writes for each message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What a token of the text may not carry into the phoneme file: the characters that the format
// (or some synthesis library reading it) gives a meaning to: field separators (tab, ',', '(',
// ')', CR, VT, FF, LF), the comment start ';' and the flush mark '#'.
inline constexpr char kPhonemeFileMeaningfulCharacters[] = "\t,()\r\v\f\n;#";
// What each of them becomes: a character that no phoneme file gives a meaning to, so that the
// token stays one symbol (unknown to the voice) of the same duration.
inline constexpr char kPhonemeFileReplacement = '%';

struct PhonemeFileResult {
  bool written = false;        // false when the file cannot be created or written
  size_t rewrittenTokens = 0;  // tokens that held a character with a meaning
};

// The duration of every line of a phoneme file at the normal speaking rate.
inline constexpr unsigned kPhonemeFileDurationMs = 90;

struct PhonemeLines {
  std::vector<std::string> lines;  // without line ends
  size_t rewrittenTokens = 0;      // tokens that held a character with a meaning
};

// The phoneme file's lines for `text`: one per space-separated token ("token 90"), then "_ 90"
// (90, or `durationMs` when given). Runs of spaces count as one separator. A token holding a
// character with a meaning is written with kPhonemeFileReplacement in its place, so outside text
// can never change what a line says (its duration, pitch points, a comment, a flush); every other
// token is written exactly.
PhonemeLines phonemeTextLines(std::string_view text, unsigned durationMs = kPhonemeFileDurationMs);

// Writes `path` with the given lines, each ended by '\n' and flushed as it is written. An earlier
// file is replaced; the file is never opened through a symbolic link, and one that is a link or
// not a regular file is not written. False when it cannot be created or written.
bool writePhonemeLines(const char* path, const std::vector<std::string>& lines);

// Both: the phoneme file for `text`.
PhonemeFileResult writePhonemeFile(const char* path, const char* text,
                                   unsigned durationMs = kPhonemeFileDurationMs);

// A Say message's lines at speaking rate `rate`: each line's duration divided by it, in whole
// milliseconds, as for a phoneme message's lines (pitch points are percentages of the duration,
// so they are kept); at rate 1 the lines are unchanged.
std::vector<std::string> linesAtRate(const std::vector<std::string>& lines, double rate);
