// The command line: the help text, and parsing the argument text into settings or an outcome.
// Pure functions; nothing here touches the process-wide settings or shows anything.
#pragma once

#include <string>
#include <string_view>

#include "shell/settings.h"

inline constexpr const char* kHelpCaption = "Kavel Help";
inline constexpr const char* kHelpText =
    "Parameters\n\t -l : [l]anguage lang\n\t -b : [b]us address ip_adress:port\n\t -h : [h]elp";

// The settings that the command line can set, starting from the defaults.
struct CommandLineSettings {
  std::string busAddress = kDefaultBusAddress;
  std::string language = kDefaultLanguage;
  std::string databaseName = kDefaultDatabaseName;
  bool showResults = false;
  std::string audioDevice = kDefaultAudioDevice;
  std::string recordFile;    // -record FILE: a WAV file of every sound played; "" for none
  std::string frenchVoice;   // -voice:fr VOICE: the voice of French text; "" when not given
  std::string englishVoice;  // -voice:en VOICE: the voice of English text; "" when not given
};

enum class CommandLineOutcome {
  kRun,       // start with `settings`
  kShowHelp,  // show the help box and end with 0
  kRefused,   // show `refusal` in an error box and end with -1
};

struct CommandLineResult {
  CommandLineOutcome outcome = CommandLineOutcome::kRun;
  CommandLineSettings settings;
  std::string refusal;  // the reason, for kRefused only
};

// Cuts `commandLine` into tokens at spaces (runs of spaces are one delimiter; tabs and quotation
// marks are ordinary characters) and, for each token in turn, runs nine tests in this order:
// "-b", "-l", "-base" (each takes the next token as its value, which the later tests of the same
// pass then see as the current token), "-show", "-h" (stops with kShowHelp), "-audio",
// "-record", "-voice:fr" and "-voice:en" (each takes a value). Other tokens are ignored; the last
// value of a repeated option wins. A value longer than its setting's capacity, or an option that
// takes a value but stands last, stops parsing with kRefused; nothing is cut short and nothing
// after the last token is read.
CommandLineResult parseCommandLine(std::string_view commandLine,
                                   const CommandLineSettings& start = {});

// The arguments after the program's name (argv[1] to argv[argc - 1]) joined by single spaces.
std::string joinArguments(int argc, const char* const* argv);
