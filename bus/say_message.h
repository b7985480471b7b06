// "Kavel Say=TEXT" messages: text turned into the phoneme lines the agent writes to its phoneme
// file, with the text's own durations and pitch, so that the message then takes the same path as
// a phoneme message.
#pragma once

#include <string>

#include "bus/speech_message.h"
#include "platform/interruption.h"

struct SayRequest {
  std::string error;      // why the message is refused whole; empty otherwise
  SpeechMessage message;  // the symbols, space-separated, as its viseme text; its symbols that the
                          // voice lacks (spoken as short pauses) as its warnings
};

// `tag` is the captured ":en" or ":fr" (empty when the message names no language), `text` the
// text. Without a tag the language is `languageSetting` when it is fr or en (Kavel's -l), else en
// for a US voice (`voice`, Kavel's -base), else fr. The lines are at speaking rate `rate`. The
// letters-to-sounds program is ended early once `interrupted` returns true (the message is then
// refused with the reason that says so).
SayRequest sayMessage(uint64_t number, const char* tag, const char* text,
                      const char* languageSetting, const char* voice, double rate,
                      const platform::Interruption& interrupted);
