/*
 * Turns the text of a Say message into a SpeechMessage that can be spoken like a phoneme message.
 * sayLanguage settles the language first; sayMessage then converts the text in that language,
 * checks its size and applies the rate. Both report a refusal as an error string, and a refused
 * request keeps its default message.
 */
#include "bus/say_message.h"

#include "bus/phoneme_file.h"

bool sayLanguage(std::string_view tag, const char* languageSetting, std::string_view mainVoice,
                 text::Language& language, std::string& error) {
  language = text::voiceLanguage(mainVoice);
  if (tag.empty()) {
    text::parseLanguage(languageSetting, language);  // kept from the voice when not fr or en
    return true;
  }
  // The colon is stripped before parsing, so ":de" is refused as 'de'.
  if (tag.front() == ':' && text::parseLanguage(tag.substr(1), language)) return true;
  error = "unknown language '" + std::string(tag.substr(1)) + "' (Say:fr= or Say:en=)";
  return false;
}

SayRequest sayMessage(uint64_t number, text::Language language, const char* text,
                      const std::string& voice, double rate,
                      const platform::Interruption& interrupted) {
  SayRequest request;
  text::PhonemizerOptions options = text::defaultPhonemizerOptions();
  options.interrupted = interrupted;
  text::Speech speech = text::speak(text, language, voice, options);
  if (!speech.error.empty()) {
    request.error = speech.error;
    return request;
  }
  // Too long a text is refused whole, never cut; exactly kMaxVisemeTextLength characters still
  // pass.
  if (speech.symbols.size() > kMaxVisemeTextLength) {
    request.error = "the text's phonemes take " + std::to_string(speech.symbols.size()) +
                    " characters; at most " + std::to_string(kMaxVisemeTextLength) +
                    " fit the viseme message";
    return request;
  }
  SpeechMessage& message = request.message;
  message.number = number;
  message.voice = voice;
  message.visemeText = std::move(speech.symbols);
  // At rate 2, "a 90 50 120" becomes "a 45 50 120".
  message.lines = linesAtRate(speech.lines, rate);
  for (const std::string& unmapped : speech.unmapped)
    message.warnings.push_back("Say: " + unmapped + "; spoken as a pause");
  return request;
}
