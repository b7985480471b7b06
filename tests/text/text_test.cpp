// The text front end: sentences through the real espeak-ng against their kept symbols, every
// voice symbol reached, the refusals, the phonemizer's failures (fake programs), the prosody.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "text/text_speech.h"

namespace {

using text::Boundary;
using text::Language;

// One row of the sentence file: the language, the voice, the text to speak and the symbols
// expected for it.
struct Sentence {
  Language language;
  std::string voice, text, symbols;
};

// Reads tab-separated rows and skips blank lines and those starting with '#'. A file that cannot
// be opened gives an empty list, which the caller's minimum of 10 sentences catches.
std::vector<Sentence> readSentences() {
  std::ifstream in(std::string(KAVEL_SOURCE_DIR) + "/tests/text/sentences.tsv");
  std::vector<Sentence> sentences;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream row(line);
    for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
    // A malformed row fails the test, but the rows after it are still read. getline yields no
    // field after a trailing tab, so a row with an empty last column counts as malformed too.
    if (fields.size() != 4) {
      ADD_FAILURE() << "malformed row: " << line;
      continue;
    }
    Language language;
    EXPECT_TRUE(text::parseLanguage(fields[0], language)) << line;
    sentences.push_back({language, fields[1], fields[2], fields[3]});
  }
  return sentences;
}

// The phoneme symbols a voice file defines ([phoneme X]) and its aliases.
std::set<std::string> voiceSymbols(const std::string& voice, bool withAliases) {
  std::ifstream in(std::string(KAVEL_SOURCE_DIR) + "/voice/voices/" + voice + "/" + voice +
                   ".voice");
  std::set<std::string> symbols;
  for (std::string line; std::getline(in, line);) {
    // "[phoneme " is 9 characters long, so in "[phoneme a]" the bracket at index 10 leaves a name
    // of length 1.
    if (line.rfind("[phoneme ", 0) == 0) symbols.insert(line.substr(9, line.find(']') - 9));
    // Only the first word after "alias = " is the new name; the rest of the line is ignored.
    if (withAliases && line.rfind("alias = ", 0) == 0) {
      std::stringstream words(line.substr(8));
      std::string alias;
      words >> alias;
      symbols.insert(alias);
    }
  }
  return symbols;
}

std::vector<std::string> words(const std::string& symbols) {
  std::stringstream in(symbols);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(TextSentences, EachSentenceGivesItsKeptSymbolsAndTheyCoverEveryVoiceSymbol) {
  const std::vector<Sentence> sentences = readSentences();
  ASSERT_GE(sentences.size(), 10u);
  // Collects, per voice, the symbols that the sentences produced, for the coverage check after the
  // loop.
  std::map<std::string, std::set<std::string>> used;
  for (const Sentence& s : sentences) {
    SCOPED_TRACE(s.text);
    const text::Speech speech = text::speak(s.text, s.language, s.voice);
    ASSERT_EQ(speech.error, "");
    EXPECT_EQ(speech.symbols, s.symbols);
    // The message calls front() on a list that should be empty. That works because gtest evaluates
    // the streamed part only when the check fails.
    EXPECT_TRUE(speech.unmapped.empty()) << speech.unmapped.front();
    for (const std::string& w : words(speech.symbols)) used[s.voice].insert(w);
    // Every line is "SYMBOL DURATION [POSITION PITCH]...", the first and last a pause.
    ASSERT_GE(speech.lines.size(), 3u);
    // The blank is part of the comparison, so a symbol that merely starts with an underscore does
    // not pass for a pause.
    EXPECT_EQ(speech.lines.front().substr(0, 2), "_ ");
    EXPECT_EQ(speech.lines.back().substr(0, 2), "_ ");
  }
  for (const std::string voice : {"fr3", "us1"}) {
    std::set<std::string> expected = voiceSymbols(voice, false);
    // The sentences need not contain a pause inside; the ones at both ends were checked on the
    // lines above.
    expected.erase("_");
    for (const std::string& symbol : expected)
      EXPECT_TRUE(used[voice].count(symbol)) << voice << " never says " << symbol;
  }
}

// Compares the tables with the voice files in both directions. Each phoneme that a voice defines
// must be reachable, and each symbol that the tables name or reach must be known to the voice.
// Aliases are accepted in the second direction but not demanded in the first, so adding an alias
// to a voice file needs no new table entry.
TEST(TextTables, EveryVoiceSymbolIsReachableAndEveryTargetIsTheVoicesOwn) {
  struct Case {
    std::string voice;
    Language language;
  };
  for (const Case& c : {Case{"fr3", Language::kFrench}, Case{"us1", Language::kEnglish},
                        Case{"us2", Language::kEnglish}, Case{"us1-formant", Language::kEnglish}}) {
    SCOPED_TRACE(c.voice);
    const std::vector<std::string> reached = text::reachableSymbols(c.voice, c.language);
    for (const std::string& symbol : voiceSymbols(c.voice, false))
      EXPECT_TRUE(std::count(reached.begin(), reached.end(), symbol)) << symbol;
    const std::set<std::string> known = voiceSymbols(c.voice, true);
    for (const std::string& symbol : text::tableSymbols(c.voice, c.language))
      EXPECT_TRUE(known.count(symbol)) << symbol << " is not a symbol of " << c.voice;
    for (const std::string& symbol : reached)
      EXPECT_TRUE(known.count(symbol)) << symbol << " is not a symbol of " << c.voice;
  }
}

TEST(TextRefusals, BadTextIsRefusedWithOneClearReason) {
  struct Case {
    std::string input, reason;
  };
  // Positions count bytes from 1 and name the first byte of the offending character: in "caf\xe9"
  // it is byte 4, and the two-byte form of U+0085 is reported at byte 1. The length limit is in
  // bytes as well, so accented letters use it up faster: 600 pass and 601 are refused. Text of
  // blanks alone counts as empty.
  const Case cases[] = {
      {"", "the text is empty"},
      {"   ", "the text is empty"},
      {std::string(601, 'a'), "the text has 601 bytes; at most 600 are spoken"},
      {"a\tb", "the text holds the control character U+0009 (byte 2)"},
      {"a\nb", "the text holds the control character U+000A (byte 2)"},
      {"ab\x7f", "the text holds the control character U+007F (byte 3)"},
      {"\xc2\x85", "the text holds the control character U+0085 (byte 1)"},
      {"caf\xe9", "the text is not valid UTF-8 (byte 4)"},
      {"\xc0\xaf", "the text is not valid UTF-8 (byte 1)"},          // overlong
      {"x\xed\xa0\x80", "the text is not valid UTF-8 (byte 2)"},     // a surrogate
      {"\xf4\x90\x80\x80", "the text is not valid UTF-8 (byte 1)"},  // past U+10FFFF
      {"café où ça — 😀", ""},
      {std::string(600, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(text::refusal(c.input), c.reason);
    // An empty reason means the text is accepted; those cases end here and are not spoken.
    if (c.reason.empty()) continue;
    // Refused before espeak-ng is run: nothing of it is spoken.
    text::PhonemizerOptions never;
    // A path that cannot be run: had speak tried to start it, the error would be about the program
    // and not the reason expected here.
    never.program = "/nonexistent/espeak-ng";
    const text::Speech speech = text::speak(c.input, Language::kFrench, "fr3", never);
    EXPECT_EQ(speech.error, c.reason);
    EXPECT_TRUE(speech.lines.empty());
  }
}

// A fake espeak-ng: a shell script in a temporary folder.
class FakePhonemizer : public ::testing::Test {
 protected:
  // Each call makes a folder of its own, so one test can use several scripts, and remembers it for
  // TearDown.
  std::string make(const std::string& body) {
    char folder[] = "/tmp/kavel-text-test-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    folders_.push_back(folder);
    const std::string path = std::string(folder) + "/espeak-ng";
    // The temporary stream is closed at the end of this statement. That matters because Linux
    // refuses to run a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  void TearDown() override {
    for (const std::string& folder : folders_) {
      unlink((folder + "/espeak-ng").c_str());
      // rmdir removes only empty folders, so a script must write its own files somewhere else.
      rmdir(folder.c_str());
    }
  }
  std::vector<std::string> folders_;
};

TEST_F(FakePhonemizer, FailuresAreReportedAndNothingIsSpoken) {
  struct Case {
    std::string script;
    int timeoutMs;
    std::string error;  // the start of the expected report
  };
  // The scripts cover an error exit, a hang, endless output, no output and death by a signal.
  // "exec sleep" replaces the shell, so stopping the process stops the sleep itself. The third
  // script also closes both its outputs first: the time limit has to cover the wait for the exit,
  // not just the reading. Cases that are not about time get 5000 ms, so that a slow machine does
  // not turn them into timeouts.
  const Case cases[] = {
      {"echo 'bad voice' >&2; exit 1", 5000, " failed with status 1: bad voice"},
      {"exec sleep 30", 200, " took more than 200 ms and was stopped"},
      {"exec >&- 2>&-; exec sleep 30", 200, " took more than 200 ms and was stopped"},
      {"exec yes b/a", 5000, " wrote more than 262144 bytes and was stopped"},
      {"exit 0", 5000, " gave no phonemes for this text"},
      {"kill -9 $$", 5000, " was killed by a signal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    text::PhonemizerOptions options;
    options.program = make(c.script);
    options.timeoutMs = c.timeoutMs;
    const text::Speech speech = text::speak("bonjour", Language::kFrench, "fr3", options);
    // The report starts with the program's path, which differs for each script because its folder
    // is new.
    EXPECT_EQ(speech.error, options.program + c.error);
    EXPECT_TRUE(speech.lines.empty());
  }
  text::PhonemizerOptions missing;
  missing.program = "kavel-no-such-program";
  EXPECT_EQ(text::speak("bonjour", Language::kFrench, "fr3", missing).error,
            "cannot run kavel-no-such-program: not found; install espeak-ng "
            "(scripts/install-deps)");
}

TEST_F(FakePhonemizer, GetsItsOptionsAsArgumentsTheTextOnItsInputAndAnUnmappableSymbolIsReported) {
  text::PhonemizerOptions options;
  // Logs its arguments one per line and then its input, so the test sees exactly what it was
  // given, then prints IPA with a symbol no table has.
  const std::string log = "/tmp/kavel-text-test-args-" + std::to_string(getpid());
  options.program =
      make("printf '%s\\n' \"$@\" > " + log + "; cat >> " + log + "; echo 'b/ʘ/ˈa l/a'");
  const text::Speech speech = text::speak("$(touch x) `id` | a", Language::kFrench, "fr3", options);
  ASSERT_EQ(speech.error, "");
  std::ifstream in(log);
  std::stringstream args;
  args << in.rdbuf();
  unlink(log.c_str());
  // The text comes last, after the arguments, because it arrived on the standard input. Its shell
  // syntax is unchanged, so no shell has expanded "$(touch x)" or the backquotes.
  EXPECT_EQ(args.str(), "-q\n--ipa\n--sep=/\n-v\nfr\n--stdin\n$(touch x) `id` | a\n");
  // The symbol without a counterpart leaves a pause in its place, so the sounds around it are
  // still spoken; the stress mark gives no symbol of its own.
  EXPECT_EQ(speech.symbols, "b _ a l a");
  ASSERT_EQ(speech.unmapped.size(), 1u);
  EXPECT_EQ(speech.unmapped[0], "symbol 'ʘ' in 'b/ʘ/ˈa' has no fr3 counterpart");
}

bool processRuns(long pid) {
  // A killed process whose parent has ended may stay a zombie until it is reaped: it runs no more.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string fields;
  if (!std::getline(stat, fields)) return false;
  const size_t state = fields.rfind(')');
  return state != std::string::npos && state + 2 < fields.size() && fields[state + 2] != 'Z';
}

TEST_F(FakePhonemizer, AWrapperThatForksOrAStoppedProgramLeavesNoProcessBehind) {
  const std::string pids = "/tmp/kavel-text-test-pids-" + std::to_string(getpid());
  text::PhonemizerOptions options;
  // A wrapper whose child outlives it, holding its output open.
  options.program = make("sleep 60 & echo $! > " + pids + "; echo 'b/a'");
  const text::Speech speech = text::speak("ba", Language::kFrench, "fr3", options);
  EXPECT_EQ(speech.error, "");
  EXPECT_EQ(speech.symbols, "b a");
  // Stopped while it runs, with a child of its own.
  options.program = make("sleep 60 & echo $! >> " + pids + "; exec sleep 30");
  int asked = 0;
  options.interrupted = [&] { return ++asked == 5; };
  EXPECT_EQ(text::speak("ba", Language::kFrench, "fr3", options).error,
            options.program + " was stopped: the message was cancelled");
  std::ifstream in(pids);
  std::vector<long> started;
  for (long pid; in >> pid;) started.push_back(pid);
  unlink(pids.c_str());
  ASSERT_EQ(started.size(), 2u);
  for (long pid : started) {
    for (int i = 0; i < 2000 && processRuns(pid); ++i) usleep(10000);
    EXPECT_FALSE(processRuns(pid)) << "process " << pid << " still runs";
  }
}

// Duration (ms) and pitch points of each line of one clause.
struct Line {
  std::string symbol;
  int ms;
  std::vector<int> points;  // position, Hz, position, Hz...
};

// Feeds IPA straight to appendClause, without running espeak-ng, and parses the resulting lines.
// Sounds are separated by '/' and words by blanks. No pauses are added at the ends here, so index
// i in the result is the i-th sound of the input, which the tests below rely on.
std::vector<Line> clause(const std::string& ipa, Boundary boundary, Language language,
                         const std::string& voice) {
  text::Speech speech;
  text::appendClause(ipa, boundary, true, language, voice, speech);
  std::vector<Line> lines;
  for (const std::string& l : speech.lines) {
    std::stringstream in(l);
    Line line;
    in >> line.symbol >> line.ms;
    // Whatever follows the duration is read as numbers up to the end of the line; a sound without
    // pitch points leaves the list empty.
    for (int v; in >> v;) line.points.push_back(v);
    lines.push_back(line);
  }
  return lines;
}

TEST(TextProsody, PhraseFinalSyllablesAreLongerAndStressedEnglishVowelsLongerThanUnstressed) {
  // French: the same [a] in "papa papa", the clause's last one lengthened.
  auto fr = clause("p/a/p/ˈa p/a/p/ˈa", Boundary::kFinal, Language::kFrench, "fr3");
  // The vowels are at the odd indexes: 1 and 5 are unaccented, 3 ends its accent group and 7 ends
  // the phrase.
  ASSERT_EQ(fr.size(), 8u);
  // In whole milliseconds: with fr[1] at 60, fr[7] would have to exceed 90.
  EXPECT_GT(fr[7].ms, fr[1].ms * 3 / 2);  // phrase-final against unaccented
  EXPECT_GT(fr[7].ms, fr[3].ms);          // phrase-final against accent-group final
  EXPECT_GT(fr[3].ms, fr[1].ms);          // accent-group final against unaccented
  EXPECT_EQ(fr[5].ms, fr[1].ms);
  // English: "a bit" said twice, stressed [I] against the unstressed schwa-like first vowel.
  auto en = clause("ɪ b/ˈɪ/t ɪ b/ˈɪ/t", Boundary::kFinal, Language::kEnglish, "us1");
  // Index 0 is the unstressed vowel, 2 the stressed one, and 6 the same stressed vowel at the end
  // of the phrase.
  ASSERT_EQ(en.size(), 8u);
  EXPECT_GT(en[2].ms, en[0].ms);  // stressed against unstressed
  EXPECT_GT(en[6].ms, en[2].ms);  // phrase-final against not
  EXPECT_EQ(en[1].symbol, "b");
  // Word-initial voiceless stops before a vowel are aspirated; not after /s/.
  auto stops = clause("p/ˈɪ/t s/p/ˈɪ/t", Boundary::kFinal, Language::kEnglish, "us1");
  EXPECT_EQ(stops[0].symbol, "p_h");
  // Index 4 is the p of the second word, behind the s at index 3.
  EXPECT_EQ(stops[4].symbol, "p");
}

TEST(TextProsody, TheLastVowelCarriesTheBoundaryToneOfItsClause) {
  struct Case {
    Language language;
    std::string voice;
    Boundary boundary;
    // The pitch at the very end of the last vowel. These numbers repeat the registers kept in the
    // tables, so a change there has to be made here as well.
    int expectedEndHz;
  };
  // The voices' registers (text/phone_tables.cpp): final low, continuation and question highs.
  const Case cases[] = {
      {Language::kFrench, "fr3", Boundary::kFinal, 84},
      {Language::kFrench, "fr3", Boundary::kContinuation, 150},
      {Language::kFrench, "fr3", Boundary::kQuestion, 165},
      {Language::kEnglish, "us1", Boundary::kFinal, 76},
      {Language::kEnglish, "us1", Boundary::kContinuation, 120},
      {Language::kEnglish, "us1", Boundary::kQuestion, 135},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voice + " " + std::to_string(int(c.boundary)));
    auto lines = clause("b/ˈo d/ˈa l/ˈa", c.boundary, c.language, c.voice);
    const Line& last = lines.back();
    // Four numbers are two points: [1] is the pitch where the vowel starts and [3] the one where
    // it ends.
    ASSERT_EQ(last.points.size(), 4u);
    EXPECT_EQ(last.points[3], c.expectedEndHz);
    // A final clause falls on its last vowel; a continuation and a question rise.
    if (c.boundary == Boundary::kFinal)
      EXPECT_LT(last.points[3], last.points[1]);
    else
      EXPECT_GT(last.points[3], last.points[1]);
    // Every vowel has a pitch point; the earlier ones decline from the first.
    EXPECT_FALSE(lines[1].points.empty());
    EXPECT_FALSE(lines[3].points.empty());
  }
}

TEST(TextClauses, TheTextIsCutAtItsPunctuationAndInLongStretchesWithout) {
  using B = Boundary;
  struct Case {
    std::string input;
    std::vector<std::pair<std::string, Boundary>> expected;
  };
  const std::string twenty = "a b c d e f g h i j k l m n o p q r s t";
  // A mark cuts only at the end of a word, so "3,5" stays whole, while a mark standing alone after
  // a blank, as in "tu ?", belongs to the clause before it. Closing quotes and brackets stay with
  // their clause, and in "?!" the question decides. The last clause is final even without a mark.
  // Exactly 20 words are left whole; the cut comes only when more follow, and kJoined marks it as
  // one without a pause.
  const Case cases[] = {
      {"Bonjour, je m'appelle Kavel.",
       {{"Bonjour,", B::kContinuation}, {"je m'appelle Kavel.", B::kFinal}}},
      {"Où es-tu ?", {{"Où es-tu ?", B::kQuestion}}},
      {"Un, deux, trois",
       {{"Un,", B::kContinuation}, {"deux,", B::kContinuation}, {"trois", B::kFinal}}},
      {"Il pèse 3,5 kilos !", {{"Il pèse 3,5 kilos !", B::kFinal}}},
      {"Yes. Really?! (Sure.) \"Fine,\" he said",
       {{"Yes.", B::kFinal},
        {"Really?!", B::kQuestion},
        {"(Sure.)", B::kFinal},
        {"\"Fine,\"", B::kContinuation},
        {"he said", B::kFinal}}},
      // 20 words without a mark: cut there, said on without a pause.
      {twenty + " u v.", {{twenty, B::kJoined}, {"u v.", B::kFinal}}},
      {twenty, {{twenty, B::kFinal}}},
      // Digits weigh more: espeak-ng reads each group as words.
      {"1999 1999 1999 1999 x", {{"1999 1999 1999 1999", B::kJoined}, {"x", B::kFinal}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Text and boundary are compared as pairs, so a wrong boundary fails even where the cut is in
    // the right place.
    std::vector<std::pair<std::string, Boundary>> got;
    for (const text::Clause& clause : text::splitClauses(c.input))
      got.emplace_back(clause.text, clause.boundary);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(TextClauses, ALongTextWithoutPunctuationIsSpokenWhole) {
  // espeak-ng alone drops the end of a clause this long; cut into parts, every number is said.
  std::string numbers;
  // 60 times 5 bytes are 300, within the limit of 600 bytes for a text.
  for (int i = 0; i < 60; ++i) numbers += "1999 ";
  const text::Speech speech = text::speak(numbers, Language::kFrench, "fr3");
  ASSERT_EQ(speech.error, "");
  size_t nines = 0;  // "neuf" twice in each number: n 9 f
  // Moving one character on after each hit keeps the search from finding the same one again. 60
  // numbers with two each make the 120 expected below, and a dropped tail would lower the count.
  for (size_t at = 0; (at = speech.symbols.find("n 9 f", at)) != std::string::npos; ++at) ++nines;
  EXPECT_EQ(nines, 120u);
  // The stretch is cut into several parts, so a pause at one of those cuts would show up here.
  EXPECT_EQ(speech.symbols.find('_'), std::string::npos);  // no pause inside the stretch
}

TEST(TextLanguages, CodesAndTheLanguageOfEachVoice) {
  Language language;
  EXPECT_TRUE(text::parseLanguage("en", language));
  EXPECT_EQ(language, Language::kEnglish);
  // An unknown code is refused, as is an empty one, with no fallback to a default language.
  EXPECT_FALSE(text::parseLanguage("de", language));
  EXPECT_FALSE(text::parseLanguage("", language));
  EXPECT_EQ(text::voiceLanguage("us1"), Language::kEnglish);
  // A path to a voice file works like the bare name: us2 is recognised inside it.
  EXPECT_EQ(text::voiceLanguage("/opt/voices/us2/us2.voice"), Language::kEnglish);
  EXPECT_EQ(text::voiceLanguage("fr3"), Language::kFrench);
  // Unlike a language code, an unknown voice name is not refused: it is taken as French.
  EXPECT_EQ(text::voiceLanguage("de7"), Language::kFrench);
}

}  // namespace
