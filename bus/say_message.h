// "Kavel Say=TEXT" messages: text turned into the phoneme lines the agent writes to its phoneme
// file, with the text's own durations and pitch, so that the message then takes the same path as
// a phoneme message.
#pragma once

#include <string>
#include <string_view>

#include "bus/speech_message.h"
#include "platform/interruption.h"
#include "text/text_speech.h"

struct SayRequest {
  std::string error;      // why the message is refused whole; empty otherwise
  SpeechMessage message;  // the symbols, space-separated, as its viseme text; its symbols that the
                          // voice lacks (spoken as short pauses) as its warnings
};

// The language of a Say message. `tag` is the captured ":en" or ":fr" (empty when the message
// names no language). Without a tag the language is `languageSetting` when it is fr or en
// (Kavel's -l), else en for a US voice (`mainVoice`, the phoneme messages' voice), else fr.
// False, with `error` set, for a tag that names another language.
bool sayLanguage(std::string_view tag, const char* languageSetting, std::string_view mainVoice,
                 text::Language& language, std::string& error);

// The message for `text` in `language`, with the symbols of `voice` (the voice that speaks it),
// its lines at speaking rate `rate`. The letters-to-sounds program is ended early once
// `interrupted` returns true (the message is then refused with the reason that says so).
SayRequest sayMessage(uint64_t number, text::Language language, const char* text,
                      const std::string& voice, double rate,
                      const platform::Interruption& interrupted);
