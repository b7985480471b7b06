/*
 * Chooses a language, has text::speak turn the text into symbols and lines, then checks that the
 * symbols fit. The first step that fails returns with only `error` set, so `error` must be tested
 * before the other fields are used.
 */
#include "bus/say_message.h"

#include <string_view>

#include "text/text_speech.h"

SayRequest sayToPhonemeLines(const char* tag, const char* text, const char* languageSetting,
                             const char* voice, size_t maxPhonemeLength) {
  SayRequest request;
  const std::string_view named = tag;
  text::Language language = text::voiceLanguage(voice);
  if (!named.empty()) {
    // The tag keeps its colon: ":en" is parsed as "en".
    if (named.front() != ':' || !text::parseLanguage(named.substr(1), language)) {
      request.error = "unknown language '" + std::string(named.substr(named.empty() ? 0 : 1)) +
                      "' (Say:fr= or Say:en=)";
      return request;
    }
  } else {
    text::parseLanguage(languageSetting, language);  // kept from the voice when not fr or en
  }
  text::Speech speech = text::speak(text, language, voice);
  if (!speech.error.empty()) {
    request.error = speech.error;
    return request;
  }
  // A length equal to the limit still passes; a longer text is refused, never cut.
  if (speech.symbols.size() > maxPhonemeLength) {
    request.error = "the text's phonemes take " + std::to_string(speech.symbols.size()) +
                    " characters; at most " + std::to_string(maxPhonemeLength) +
                    " fit the viseme message";
    return request;
  }
  request.phonemes = std::move(speech.symbols);
  request.lines = std::move(speech.lines);
  request.warnings = std::move(speech.unmapped);
  return request;
}
