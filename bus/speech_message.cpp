/*
 * Joins a phoneme message's arguments into one text and makes the lines to speak from it, checking
 * the length before `message` is touched.
 */
#include "bus/speech_message.h"

#include <cstring>

#include "bus/phoneme_file.h"

bool phonemeMessage(uint64_t number, int argumentCount, const char** arguments, unsigned durationMs,
                    SpeechMessage& message, std::string& error) {
  size_t length = 0;
  for (int i = 0; i < argumentCount; ++i) length += std::strlen(arguments[i]);
  // The limit is 2048 - 1 - 14 = 2033 bytes: the terminator and the prefix are taken off.
  if (length > kMaxVisemeTextLength) {
    error = "phoneme text of " + std::to_string(length) + " characters refused; at most " +
            std::to_string(kMaxVisemeTextLength) + " characters fit the viseme message";
    return false;
  }
  message.number = number;
  // The text is appended, so `message` must come in with an empty visemeText.
  message.visemeText.reserve(length);
  for (int i = 0; i < argumentCount; ++i) message.visemeText += arguments[i];
  PhonemeLines lines = phonemeTextLines(message.visemeText, durationMs);
  message.lines = std::move(lines.lines);
  message.closingLines = 1;  // the closing "_"
  message.rewrittenTokens = lines.rewrittenTokens;
  return true;
}
