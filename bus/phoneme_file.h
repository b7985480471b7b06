// The phoneme file that the agent writes for each message.
#pragma once

#include <string>
#include <vector>

// Writes `path` as a phoneme file for `text`: one line per space-separated token ("token 90"),
// then "_ 90", each line flushed as it is written. Runs of spaces count as one separator and
// tabs belong to tokens. An earlier file is replaced. Returns false when the file cannot be
// created or written.
bool writePhonemeFile(const char* path, const char* text);

// Writes `path` with the given lines, each ended by '\n' and flushed as it is written, the same
// way.
bool writePhonemeLines(const char* path, const std::vector<std::string>& lines);
