// One message to speak, whatever it came as: a phoneme message, or a Say message's text once it
// has become phoneme lines. Every step after that (the Stop, the folder's turn, the work files,
// the viseme message, the speech events) takes this shape alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The agent's text capacity: the joined phoneme text and the viseme message, 2048 bytes each with
// their terminator.
inline constexpr size_t kMessageTextCapacity = 2048;
inline constexpr char kVisemePrefix[] = "Ombra Visemes=";
// The longest text the viseme message carries after its prefix.
inline constexpr size_t kMaxVisemeTextLength =
    kMessageTextCapacity - 1 - (sizeof kVisemePrefix - 1);

struct SpeechMessage {
  uint64_t number = 0;                // its number on the bus: the N of its speech events
  std::string visemeText;             // sent as kVisemePrefix + visemeText
  std::vector<std::string> lines;     // the phoneme file's lines, without line ends, at its rate
  std::vector<std::string> warnings;  // told on stderr and the bus just before the viseme message
  size_t closingLines = 0;            // last lines that are no phoneme of it (in no speech event)
  size_t rewrittenTokens = 0;         // tokens written with kPhonemeFileReplacement
  std::string voice;                  // the voice that speaks it, loaded as it begins; "" when
                                      // none could be loaded (then nothing is synthesized)
};

// A phoneme message: the arguments joined with no separator, as received, each token a line of
// `durationMs`. False, with `error` set, when the text does not fit the viseme message: it is
// refused whole rather than cut, so that speech and lips never disagree.
bool phonemeMessage(uint64_t number, int argumentCount, const char** arguments, unsigned durationMs,
                    SpeechMessage& message, std::string& error);
