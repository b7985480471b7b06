#include "bus/say_message.h"

#include <string_view>

#include "bus/phoneme_file.h"
#include "text/text_speech.h"

SayRequest sayMessage(uint64_t number, const char* tag, const char* text,
                      const char* languageSetting, const char* voice, double rate,
                      const platform::Interruption& interrupted) {
  SayRequest request;
  const std::string_view named = tag;
  text::Language language = text::voiceLanguage(voice);
  if (!named.empty()) {
    if (named.front() != ':' || !text::parseLanguage(named.substr(1), language)) {
      request.error = "unknown language '" + std::string(named.substr(named.empty() ? 0 : 1)) +
                      "' (Say:fr= or Say:en=)";
      return request;
    }
  } else {
    text::parseLanguage(languageSetting, language);  // kept from the voice when not fr or en
  }
  text::PhonemizerOptions options = text::defaultPhonemizerOptions();
  options.interrupted = interrupted;
  text::Speech speech = text::speak(text, language, voice, options);
  if (!speech.error.empty()) {
    request.error = speech.error;
    return request;
  }
  if (speech.symbols.size() > kMaxVisemeTextLength) {
    request.error = "the text's phonemes take " + std::to_string(speech.symbols.size()) +
                    " characters; at most " + std::to_string(kMaxVisemeTextLength) +
                    " fit the viseme message";
    return request;
  }
  SpeechMessage& message = request.message;
  message.number = number;
  message.visemeText = std::move(speech.symbols);
  message.lines = linesAtRate(speech.lines, rate);
  for (const std::string& unmapped : speech.unmapped)
    message.warnings.push_back("Say: " + unmapped + "; spoken as a pause");
  return request;
}
