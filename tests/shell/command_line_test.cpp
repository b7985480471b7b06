/*
 * Pins what parseCommandLine makes of one string: settings to run with, a request for help, or a
 * refusal with its exact wording. Most tests walk a table, parse each row and compare the outcome
 * and then the settings or the message. The rows rest on a parser that goes through the tokens in
 * passes and tries the options in a fixed order, where a value just taken becomes the token the
 * later options are tried against. The last test covers joinArguments, which turns argv into such
 * a string.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ParseCase {
  const char* commandLine;
  CommandLineOutcome outcome;
  CommandLineSettings settings;  // checked for kRun only
};

// Builds a row's expectation as the defaults plus one change, so a row also checks that the fields
// it doesn't mention kept their defaults. The parameter is a plain function pointer, so the
// lambdas in the table must capture nothing.
CommandLineSettings with(void (*change)(CommandLineSettings&)) {
  CommandLineSettings settings;
  change(settings);
  return settings;
}

// Uses EXPECT, not ASSERT, so one run reports every field that differs. A field added to
// CommandLineSettings goes unchecked in the table until it is compared here too.
void expectSettings(const CommandLineSettings& expected, const CommandLineSettings& actual) {
  EXPECT_EQ(expected.busAddress, actual.busAddress);
  EXPECT_EQ(expected.language, actual.language);
  EXPECT_EQ(expected.databaseName, actual.databaseName);
  EXPECT_EQ(expected.showResults, actual.showResults);
  EXPECT_EQ(expected.audioDevice, actual.audioDevice);
  EXPECT_EQ(expected.recordFile, actual.recordFile);
  EXPECT_EQ(expected.frenchVoice, actual.frenchVoice);
  EXPECT_EQ(expected.englishVoice, actual.englishVoice);
}

// The literals matter: the table below builds its expectations from these same defaults, so a
// changed default would pass there unnoticed.
TEST(CommandLine, DefaultsAreTheDocumentedOnes) {
  CommandLineSettings defaults;
  EXPECT_EQ(defaults.busAddress, "127.255.255.255:2010");
  EXPECT_EQ(defaults.language, "fr");
  EXPECT_EQ(defaults.databaseName, "fr3");
  EXPECT_FALSE(defaults.showResults);
  EXPECT_EQ(defaults.audioDevice, "default");
  // Not given: the agent takes -base for its own language, fr3 or us1 for the other.
  EXPECT_EQ(defaults.frenchVoice, "");
  EXPECT_EQ(defaults.englishVoice, "");
}

// Rows that look odd fix the order in which options are tried. A row such as "-l -b x" would give
// another result if -b were tried after -l, so reordering the parser's tests breaks them.
TEST(CommandLine, ParsesEveryDocumentedExample) {
  using O = CommandLineOutcome;
  const std::vector<ParseCase> cases = {
      {"", O::kRun, {}},
      {"   ", O::kRun, {}},
      {"-b 192.168.1.255:2010", O::kRun,
       with([](auto& s) { s.busAddress = "192.168.1.255:2010"; })},
      {"-base us1", O::kRun, with([](auto& s) { s.databaseName = "us1"; })},
      {"-l de", O::kRun, with([](auto& s) { s.language = "de"; })},
      {"-show", O::kRun, with([](auto& s) { s.showResults = true; })},
      {"-audio file:FILE=out.raw,FORMAT=raw", O::kRun,
       with([](auto& s) { s.audioDevice = "file:FILE=out.raw,FORMAT=raw"; })},
      // A value is seen by the tests that come later in the same pass.
      {"-b -show", O::kRun, with([](auto& s) {
         // -b takes "-show" as its value, and the -show test, which comes later in the pass, then
         // matches that same token. One token thus sets two fields.
         s.busAddress = "-show";
         s.showResults = true;
       })},
      {"-l -h", O::kShowHelp, {}},
      {"-base -h", O::kShowHelp, {}},
      {"-l -audio hw:1", O::kRun, with([](auto& s) {
         // -l takes "-audio", the later -audio test matches it and takes hw:1 in turn, so three
         // tokens are used up in one pass.
         s.language = "-audio";
         s.audioDevice = "hw:1";
       })},
      // ... but not by the earlier ones: x is a token of the next pass, and ignored.
      {"-l -b x", O::kRun, with([](auto& s) { s.language = "-b"; })},
      {"-audio -b x", O::kRun, with([](auto& s) { s.audioDevice = "-b"; })},
      {"-record all.wav", O::kRun, with([](auto& s) { s.recordFile = "all.wav"; })},
      {"-audio -record x.wav", O::kRun, with([](auto& s) {
         s.audioDevice = "-record";
         s.recordFile = "x.wav";
       })},
      {"-base -b x", O::kRun, with([](auto& s) { s.databaseName = "-b"; })},
      // The languages' voices come last in the order; -base keeps its own value.
      {"-base us2 -voice:fr fr4 -voice:en us1", O::kRun, with([](auto& s) {
         s.databaseName = "us2";
         s.frenchVoice = "fr4";
         s.englishVoice = "us1";
       })},
      {"-voice:en /usr/share/mbrola/us3/us3", O::kRun,
       with([](auto& s) { s.englishVoice = "/usr/share/mbrola/us3/us3"; })},
      {"-record -voice:fr fr4", O::kRun, with([](auto& s) {
         s.recordFile = "-voice:fr";
         s.frenchVoice = "fr4";
       })},
      {"-voice:fr -voice:en us2", O::kRun, with([](auto& s) {
         // The French voice is tried before the English one, so "-voice:en" serves both as a value
         // and as an option. The next row has them the other way round, and there x is left over.
         s.frenchVoice = "-voice:en";
         s.englishVoice = "us2";
       })},
      {"-voice:en -voice:fr x", O::kRun, with([](auto& s) { s.englishVoice = "-voice:fr"; })},
      {"-voice:en -base x", O::kRun, with([](auto& s) { s.englishVoice = "-base"; })},
      {"-voice:fr -h", O::kRun, with([](auto& s) { s.frenchVoice = "-h"; })},
      {"-voice:en us2 -voice:en us1", O::kRun, with([](auto& s) { s.englishVoice = "us1"; })},
      {"-voice us1 -Voice:en us2 -voice:EN us2 -voice:de de6 -voice: x -voice:en=us2", O::kRun, {}},
      {"-b -b x", O::kRun, with([](auto& s) { s.busAddress = "-b"; })},
      // Exact, case-sensitive, whole-token comparisons.
      {"-B x -Show --b y -H -bx -base2 z -audi w", O::kRun, {}},
      {"-base x", O::kRun, with([](auto& s) { s.databaseName = "x"; })},
      // Help ends parsing, whatever follows.
      {"-show -h", O::kShowHelp, {}},
      {"-h", O::kShowHelp, {}},
      {"-h -b", O::kShowHelp, {}},
      {"-h anything -base", O::kShowHelp, {}},
      // The last value wins.
      {"-b 1.1.1.1:1 -l en -b 2.2.2.2:2 -l de -show -show", O::kRun, with([](auto& s) {
         // Each later value replaces the earlier one, while a repeated -show leaves the flag set
         // and doesn't toggle it.
         s.busAddress = "2.2.2.2:2";
         s.language = "de";
         s.showResults = true;
       })},
      // Only spaces delimit: tabs and quotation marks belong to the tokens.
      {"-b\t1.2.3.4:5", O::kRun, {}},
      {"-b \"1.2.3.4:5\"", O::kRun, with([](auto& s) { s.busAddress = "\"1.2.3.4:5\""; })},
      {"-l \"de fr\"", O::kRun, with([](auto& s) { s.language = "\"de"; })},
      {"-l a\tb", O::kRun, with([](auto& s) { s.language = "a\tb"; })},
      {"   -b    10.0.0.255:3000     -base   us1   ", O::kRun, with([](auto& s) {
         s.busAddress = "10.0.0.255:3000";
         s.databaseName = "us1";
       })},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string("command line \"") + c.commandLine + "\"");
    CommandLineResult result = parseCommandLine(c.commandLine);
    EXPECT_EQ(result.outcome, c.outcome);
    // Holds for help as well as for a run: only a refused line carries a message.
    EXPECT_EQ(result.refusal, "");
    // Rows that expect help leave their settings at the defaults as a filler, so nothing is
    // required of the settings returned with that outcome.
    if (c.outcome == CommandLineOutcome::kRun) expectSettings(c.settings, result.settings);
  }
}

// The starting values differ from the defaults (fr and false), so a parser that ignored its second
// argument would fail here.
TEST(CommandLine, StartsFromTheGivenSettings) {
  CommandLineSettings start;
  start.language = "de";
  start.showResults = true;
  CommandLineResult result = parseCommandLine("-base us1", start);
  EXPECT_EQ(result.settings.language, "de");
  EXPECT_TRUE(result.settings.showResults);
  EXPECT_EQ(result.settings.databaseName, "us1");
}

struct CapacityCase {
  const char* option;
  // The longest value accepted, in bytes; one byte more is refused.
  size_t limit;
  // A pointer to member, so that one loop can read back a different field for each option.
  std::string CommandLineSettings::*setting;
  // The words the refusal uses for the value; they must match the parser's message exactly.
  const char* what;
};

TEST(CommandLine, TakesValuesUpToTheCapacityAndRefusesLongerOnes) {
  const std::vector<CapacityCase> cases = {
      {"-b", 99, &CommandLineSettings::busAddress, "a bus address (IP:port)"},
      {"-l", 99, &CommandLineSettings::language, "a language"},
      {"-base", 255, &CommandLineSettings::databaseName, "a voice database name"},
      {"-audio", 99, &CommandLineSettings::audioDevice, "an ALSA device name"},
      {"-record", 255, &CommandLineSettings::recordFile, "a WAV file name"},
      {"-voice:fr", 255, &CommandLineSettings::frenchVoice, "a voice database name"},
      {"-voice:en", 255, &CommandLineSettings::englishVoice, "a voice database name"},
  };
  for (const CapacityCase& c : cases) {
    SCOPED_TRACE(c.option);
    std::string fits(c.limit, 'v');
    CommandLineResult accepted = parseCommandLine(std::string(c.option) + " " + fits);
    EXPECT_EQ(accepted.outcome, CommandLineOutcome::kRun);
    EXPECT_EQ(accepted.settings.*c.setting, fits);

    // 40 distinct characters, then limit - 39 more, make limit + 1 in all: for -b, 40 + 60 = 100
    // against a limit of 99. The first 40 are what the message quotes before its dots.
    std::string tooLong =
        "0123456789abcdefghijklmnopqrstuvwxyzABCD" + std::string(c.limit - 39, 'w');
    // The trailing -h shows that the refusal ends parsing, since help would otherwise be the
    // outcome.
    CommandLineResult refused = parseCommandLine(std::string(c.option) + " " + tooLong + " -h");
    EXPECT_EQ(refused.outcome, CommandLineOutcome::kRefused);
    EXPECT_EQ(refused.refusal,
              std::string("The value of ") + c.option + " is too long: " + c.what +
                  " may have at most " + std::to_string(c.limit) + " characters, and " +
                  std::to_string(c.limit + 1) +
                  " were given (\"0123456789abcdefghijklmnopqrstuvwxyzABCD...\").");
  }
}

// Trailing spaces don't count as a value, as "-l de -l  " shows. In "-l -audio" the language is
// satisfied by "-audio", but the -audio test then matches that token and finds nothing after it,
// so the message names -audio and not -l.
TEST(CommandLine, RefusesAnOptionThatStandsLastWithoutItsValue) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"-b",
       "The option -b needs a bus address (IP:port) after it, but it stands last on the "
       "command line."},
      {"-l de -l  ",
       "The option -l needs a language after it, but it stands last on the command "
       "line."},
      {"-show -base",
       "The option -base needs a voice database name after it, but it stands last "
       "on the command line."},
      {"-l -audio",
       "The option -audio needs an ALSA device name after it, but it stands last on "
       "the command line."},
      {"-voice:fr fr4 -voice:en",
       "The option -voice:en needs a voice database name after it, but it stands last "
       "on the command line."},
  };
  for (const auto& [commandLine, refusal] : cases) {
    SCOPED_TRACE(commandLine);
    CommandLineResult result = parseCommandLine(commandLine);
    EXPECT_EQ(result.outcome, CommandLineOutcome::kRefused);
    EXPECT_EQ(result.refusal, refusal);
  }
}

TEST(CommandLine, ARefusalStopsParsingBeforeALaterHelp) {
  // 100 characters is one over the limit for -b, the shortest value that is refused.
  EXPECT_EQ(parseCommandLine("-b " + std::string(100, 'x') + " -h").outcome,
            CommandLineOutcome::kRefused);
  // A help that comes first wins over a later refusal.
  EXPECT_EQ(parseCommandLine("-h -b " + std::string(100, 'x')).outcome,
            CommandLineOutcome::kShowHelp);
}

TEST(CommandLine, ShownValueIsNotCutInsideACharacter) {
  // 39 ASCII bytes, then "é" (2 bytes) across the 40-byte cut.
  std::string value = std::string(39, 'a') + "\xC3\xA9" + std::string(70, 'b');
  // The value is 39 + 2 + 70 = 111 bytes, over the 99 allowed for -l, so it is refused and quoted.
  // A cut at 40 bytes would keep only the first half of the two-byte character, so the quote stops
  // at 39.
  CommandLineResult result = parseCommandLine("-l " + value);
  EXPECT_NE(result.refusal.find("(\"" + std::string(39, 'a') + "...\")"), std::string::npos)
      << result.refusal;
}

TEST(CommandLine, HelpTextIsExact) {
  // The text has no line break at its end, so whoever prints it has to add one.
  EXPECT_STREQ(kHelpCaption, "Kavel Help");
  EXPECT_STREQ(kHelpText,
               "Parameters\n\t -l : [l]anguage lang\n\t -b : [b]us address ip_adress:port\n\t -h : "
               "[h]elp");
}

TEST(CommandLine, JoinsArgumentsWithSingleSpaces) {
  const char* argv[] = {"kavel", "-l", "de fr", "", "-show"};
  // argv[0] is left out. The empty argument still gets its separator, which gives two spaces
  // before -show; the parser skips runs of spaces, so this does no harm.
  EXPECT_EQ(joinArguments(5, argv), "-l de fr  -show");
  // With the program name alone there is nothing to join, and the result is empty, which parses as
  // a run with the defaults.
  EXPECT_EQ(joinArguments(1, argv), "");
  // An argument holding spaces becomes several tokens.
  EXPECT_EQ(parseCommandLine(joinArguments(5, argv)).settings.language, "de");
}

}  // namespace
