// "Kavel Say=TEXT" messages: text turned into the phoneme lines the agent writes to its phoneme
// file, with the text's own durations and pitch, so that the message then takes the same path as
// a phoneme message.
#pragma once

#include <string>
#include <vector>

struct SayRequest {
  std::string error;                  // why the message is refused whole; empty otherwise
  std::string phonemes;               // the viseme message's text: the symbols, space-separated
  std::vector<std::string> lines;     // the phoneme file's lines
  std::vector<std::string> warnings;  // symbols the voice lacks (spoken as short pauses)
};

// `tag` is the captured ":en" or ":fr" (empty when the message names no language), `text` the
// text. Without a tag the language is `languageSetting` when it is fr or en (Kavel's -l), else en
// for a US voice (`voice`, Kavel's -base), else fr. `maxPhonemeLength` is the longest phoneme
// text the viseme message holds.
SayRequest sayToPhonemeLines(const char* tag, const char* text, const char* languageSetting,
                             const char* voice, size_t maxPhonemeLength);
