#include "shell/command_line.h"

#include "platform/sound_player.h"

namespace {

// How much of a refused value an error box shows.
constexpr size_t kShownValueLength = 40;

struct ValueOption {
  const char* name;
  // A pointer to member, so that takeValue can store into whichever string the option names.
  std::string CommandLineSettings::*setting;
  size_t capacity;    // bytes, the terminator included
  const char* value;  // what the value is, for the refusal
};

const ValueOption kBusOption{"-b", &CommandLineSettings::busAddress, kBusAddressCapacity,
                             "a bus address (IP:port)"};
const ValueOption kLanguageOption{"-l", &CommandLineSettings::language, kLanguageCapacity,
                                  "a language"};
const ValueOption kDatabaseOption{"-base", &CommandLineSettings::databaseName,
                                  kDatabaseNameCapacity, "a voice database name"};
const ValueOption kAudioOption{"-audio", &CommandLineSettings::audioDevice, kAudioDeviceCapacity,
                               platform::kSoundDeviceKind};
const ValueOption kRecordOption{"-record", &CommandLineSettings::recordFile, kRecordFileCapacity,
                                "a WAV file name"};
const ValueOption kFrenchVoiceOption{"-voice:fr", &CommandLineSettings::frenchVoice,
                                     kVoiceNameCapacity, "a voice database name"};
const ValueOption kEnglishVoiceOption{"-voice:en", &CommandLineSettings::englishVoice,
                                      kVoiceNameCapacity, "a voice database name"};

// Hands out the space-separated tokens of a text from the left.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : rest_(text) {}

  // Returns false once only spaces or nothing remain, leaving `token` unchanged. From "  -l fr"
  // the first call gives "-l" and leaves " fr", the second gives "fr".
  bool next(std::string_view& token) {
    size_t start = rest_.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    rest_.remove_prefix(start);
    // For the last token `end` is npos, and substr then takes the whole rest.
    size_t end = rest_.find(' ');
    token = rest_.substr(0, end);
    rest_.remove_prefix(token.size());
    return true;
  }

 private:
  std::string_view rest_;
};

// The start of `value` for an error box: at most kShownValueLength bytes, never cut inside a
// UTF-8 sequence, with "..." when something was left out.
std::string shownValue(std::string_view value) {
  if (value.size() <= kShownValueLength) return std::string(value);
  // value[length] is the first byte left out. While it is a UTF-8 continuation byte the cut moves
  // left, so a split character is dropped whole: with a two-byte character at bytes 39 and 40,
  // length goes from 40 to 39.
  size_t length = kShownValueLength;
  while (length > 0 && (static_cast<unsigned char>(value[length]) & 0xC0) == 0x80) --length;
  return std::string(value.substr(0, length)) + "...";
}

std::string missingValue(const ValueOption& option) {
  return std::string("The option ") + option.name + " needs " + option.value +
         " after it, but it stands last on the command line.";
}

std::string valueTooLong(const ValueOption& option, std::string_view value) {
  return std::string("The value of ") + option.name + " is too long: " + option.value +
         " may have at most " + std::to_string(option.capacity - 1) + " characters, and " +
         std::to_string(value.size()) + " were given (\"" + shownValue(value) + "\").";
}

// Moves `token` on to the option's value and stores it. On refusal fills `result` and returns
// false.
bool takeValue(Tokens& tokens, std::string_view& token, const ValueOption& option,
               CommandLineResult& result) {
  // The next token is taken whatever it looks like. In "-b -l fr" the bus address becomes "-l",
  // and since `token` now holds "-l", the language test that follows takes "fr".
  if (!tokens.next(token)) {
    result.outcome = CommandLineOutcome::kRefused;
    result.refusal = missingValue(option);
    return false;
  }
  // The capacity counts the terminator, so with 100 a value of 99 bytes passes and one of 100 is
  // refused.
  if (token.size() >= option.capacity) {
    result.outcome = CommandLineOutcome::kRefused;
    result.refusal = valueTooLong(option, token);
    return false;
  }
  result.settings.*option.setting = std::string(token);
  return true;
}

}  // namespace

CommandLineResult parseCommandLine(std::string_view commandLine, const CommandLineSettings& start) {
  CommandLineResult result;
  result.settings = start;
  Tokens tokens(commandLine);
  std::string_view token;
  bool haveToken = tokens.next(token);
  while (haveToken) {
    if (token == kBusOption.name && !takeValue(tokens, token, kBusOption, result)) return result;
    if (token == kLanguageOption.name && !takeValue(tokens, token, kLanguageOption, result))
      return result;
    if (token == kDatabaseOption.name && !takeValue(tokens, token, kDatabaseOption, result))
      return result;
    if (token == "-show") result.settings.showResults = true;
    if (token == "-h") {
      result.outcome = CommandLineOutcome::kShowHelp;
      return result;
    }
    if (token == kAudioOption.name && !takeValue(tokens, token, kAudioOption, result))
      return result;
    if (token == kRecordOption.name && !takeValue(tokens, token, kRecordOption, result))
      return result;
    if (token == kFrenchVoiceOption.name && !takeValue(tokens, token, kFrenchVoiceOption, result))
      return result;
    if (token == kEnglishVoiceOption.name && !takeValue(tokens, token, kEnglishVoiceOption, result))
      return result;
    haveToken = tokens.next(token);
  }
  return result;
}

std::string joinArguments(int argc, const char* const* argv) {
  std::string joined;
  // Starts at 1 to skip the program's name; without arguments the result is empty, which AgentMain
  // takes as no options.
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined += ' ';
    joined += argv[i];
  }
  return joined;
}
