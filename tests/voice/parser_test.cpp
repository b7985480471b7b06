// The phoneme-line and voice-file parsers on their own.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "phoneme_line.h"
#include "voice_data.h"

namespace voice {
namespace {

// Each row runs through parsePhonemeLine and has all its fields compared. Rows that expect an
// error also expect an empty symbol, duration 0 and no pitch points, so the parser must not hand
// back a half-read line even when the fault lies in its last field.
TEST(PhonemeLineTest, Table) {
  using K = PhonemeLine::Kind;
  struct Case {
    const char* line;
    K kind;
    const char* symbol;
    double duration;
    std::vector<PitchPoint> pitch;
    const char* error;
  };
  // Positions are clamped to 0..100 percent and points come back sorted: -5 and 150 become 0 and
  // 100, and points given at 80 then 20 return as 20, 80. Durations and frequencies out of range
  // are refused instead. A carriage return is dropped at the end of a line but belongs to the
  // symbol inside one, so 'a\r90' has no duration.
  const Case cases[] = {
      {"", K::kEmpty, "", 0, {}, ""},
      {"   \t ", K::kEmpty, "", 0, {}, ""},
      {"; only a comment", K::kEmpty, "", 0, {}, ""},
      {"#", K::kFlush, "", 0, {}, ""},
      {" # ; flush", K::kFlush, "", 0, {}, ""},
      {"# 12", K::kError, "", 0, {}, "a flush line holds '#' alone"},
      {"a 90", K::kPhoneme, "a", 90, {}, ""},
      {"e~\t112.8\r", K::kPhoneme, "e~", 112.8, {}, ""},
      {"a 100 0 120 50 130", K::kPhoneme, "a", 100, {{0, 120}, {50, 130}}, ""},
      {"a 100 (25,114) (75,100)",
       K::kError,
       "",
       0,
       {},
       "pitch point '(25,114) (75,100)' is not two numbers"},
      // Only spaces and tabs separate fields: no other character can turn a symbol into a
      // duration or a pitch point.
      {"a,60000,50 90", K::kPhoneme, "a,60000,50", 90, {}, ""},
      {"x(1)\v\f 90\t50 120", K::kPhoneme, "x(1)\v\f", 90, {{50, 120}}, ""},
      {"a\r90", K::kError, "", 0, {}, "missing duration after 'a\r90'"},
      {"a 100 80 100 20 130", K::kPhoneme, "a", 100, {{20, 130}, {80, 100}}, ""},
      {"a 100 -5 120 150 90", K::kPhoneme, "a", 100, {{0, 120}, {100, 90}}, ""},
      {"a 100 ; 50 120", K::kPhoneme, "a", 100, {}, ""},
      {"a +90", K::kPhoneme, "a", 90, {}, ""},
      {"a", K::kError, "", 0, {}, "missing duration after 'a'"},
      {"a 9o", K::kError, "", 0, {}, "duration '9o' is not a number"},
      {"a nan", K::kError, "", 0, {}, "duration 'nan' is not a number"},
      {"a 1e9", K::kError, "", 0, {}, "duration 1e9 is outside 0..60000 ms"},
      {"a 90 50", K::kError, "", 0, {}, "pitch points come in pairs (position, Hz)"},
      {"a 90 50 x", K::kError, "", 0, {}, "pitch point '50 x' is not two numbers"},
      {"a 90 50 0", K::kError, "", 0, {}, "pitch 0 Hz is outside 1..2000 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const PhonemeLine p = parsePhonemeLine(c.line);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.symbol, c.symbol);
    EXPECT_DOUBLE_EQ(p.durationMs, c.duration);
    // The loop below indexes p.pitch by the expected size, so a mismatch has to end the test here
    // instead of reading past the end.
    ASSERT_EQ(p.pitch.size(), c.pitch.size());
    for (size_t i = 0; i < c.pitch.size(); ++i) {
      EXPECT_DOUBLE_EQ(p.pitch[i].positionPercent, c.pitch[i].positionPercent);
      EXPECT_DOUBLE_EQ(p.pitch[i].frequencyHz, c.pitch[i].frequencyHz);
    }
    EXPECT_EQ(p.error, c.error);
  }
}

constexpr const char* kHead = "[voice]\nname = t\nrate = 16000\n";

TEST(VoiceFileTest, RefusesWhatIsWrongWithTheLine) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string head = kHead;
  // The phoneme a voice must have, two lines long. Rows add it so that its absence is not the
  // error reported; after the head alone, the next line is 6.
  const std::string silence = "[phoneme _]\nclass = silence\n";
  const Case cases[] = {
      {"", "end of file: a voice file starts with [voice]"},
      {"name = x\n", "line 1: a voice file starts with [voice]"},
      {"[voice]\nname = t\n" + silence, "end of file: [voice] needs name and rate"},
      {head + "rate = 100\n", "line 4: rate: 100 is outside 8000..48000"},
      {head + "colour = red\n", "line 4: unknown key 'colour'"},
      {head + "gain\n", "line 4: expected 'key = value'"},
      {head + "[phoneme a\n", "line 4: a section header ends with ']'"},
      {head + "[vowel a]\n", "line 4: expected [phoneme SYMBOL]"},
      {head + "[phoneme a;]\n", "line 4: invalid phoneme symbol 'a;'"},
      {head + silence + "[phoneme _]\n", "line 6: phoneme '_' defined twice"},
      {head + "[phoneme a]\nclass = vowel\nformants = 700 1200\n",
       "line 6: formants: expected 3 to 4 numbers"},
      {head + "[phoneme a]\nformants = 700 x 2500\n", "line 5: formants: 'x' is not a number"},
      {head + "[phoneme a]\nformants = 700 9000 9500\n",
       "line 5: formants: 9000 is outside 50..7200"},
      {head + "[phoneme a]\nformants = 1700 1200 2500\n" + silence,
       "line 6: phoneme 'a': formants must rise (F1 < F2 < F3 < F4)"},
      {head + "[phoneme a]\nclass = sonorant\n", "line 5: class: unknown class 'sonorant'"},
      {head + "[phoneme a]\nvoiced = yes\n", "line 5: voiced: expected 0 or 1"},
      {head + "[phoneme a]\nclass = vowel\n",
       "end of file: the voice needs the phoneme '_' of class silence"},
      {head + "alias = A b\n" + silence, "end of file: alias 'A' names unknown phoneme 'b'"},
      {head + "alias = A\n", "line 4: alias = SYMBOL PHONEME [PHONEME...] (up to 4)"},
      {head + silence + "gain = 3\n", "line 6: unknown key 'gain'"},
      {head + "noise_floor = -20\n", "line 4: noise_floor: -20 is outside -120..-40"},
      {head + "cluster_units = yes\n", "line 4: cluster_units: expected 0 or 1"},
      {head + "join_smoothing = 150\n", "line 4: join_smoothing: 150 is outside 0..100"},
      {head + "replace_unit = dh ax dh\n",
       "line 4: replace_unit: expected LEFT RIGHT BY_LEFT BY_RIGHT (database phone names of 1 to "
       "15 bytes)"},
      {head + "high_band = 50 6000\n", "line 4: high_band: expected 1 numbers"},
      {head + "[phoneme m]\nantiresonance = 1000 400 100\n",
       "line 5: antiresonance: the zero's bandwidth must be below the pole's"},
      {head + "[phoneme m]\nnasal_rise = 2\n", "line 5: nasal_rise: 2 is outside 0..1"},
      {head + "[phoneme a]\ndrift = -60\n", "line 5: drift: expected 2 to 3 numbers"},
      {head + "[phoneme a]\ndrift = -600 0\n", "line 5: drift: -600 is outside -500..500"},
      {head + std::string(2000, ' ') + "\n", "line 4: line longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both are new for each row, so no message or data from an earlier row can make a later one
    // pass.
    VoiceData v;
    std::string error;
    EXPECT_FALSE(parseVoice(c.text, v, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(VoiceFileTest, ReadsTheShippedVoice) {
  std::ifstream in(KAVEL_SOURCE_DIR "/voice/voices/fr3/fr3.voice");
  std::stringstream text;
  // If the file cannot be opened, the text stays empty and the parse below fails with the message
  // that a voice file starts with [voice].
  text << in.rdbuf();
  VoiceData v;
  std::string error;
  ASSERT_TRUE(parseVoice(text.str(), v, error)) << error;
  EXPECT_EQ(v.name, "fr3");
  EXPECT_EQ(v.rate, 16000);
  EXPECT_EQ(v.phonemes.size(), 36u);
  ASSERT_EQ(v.aliases.size(), 2u);
  EXPECT_EQ(v.aliases[1].symbol, "J");
  // An alias holds indices into the phonemes, the same numbers find() returns, in speaking order.
  EXPECT_EQ(v.aliases[1].sequence, (std::vector<int>{v.find("n"), v.find("j")}));
  const PhonemeData& k = v.phonemes[size_t(v.find("k"))];
  EXPECT_EQ(k.phonemeClass, PhonemeClass::kStop);
  EXPECT_DOUBLE_EQ(k.closureMs, 60);
  EXPECT_DOUBLE_EQ(k.locusMinVowelF2, 1600);
  EXPECT_TRUE(k.burstFollowsVowel);
  // Only the order of the two notches is fixed, so their values can be tuned without touching this
  // test.
  EXPECT_LT(v.phonemes[size_t(v.find("m"))].notchF, v.phonemes[size_t(v.find("n"))].notchF);
  // Stricter than the parser, which accepts -120..-40.
  EXPECT_LT(v.noiseFloorDb, -60);
}

TEST(VoiceFileTest, ExpressesDiphthongsFlapsAndAffricates) {
  // The sections' order gives the indices used below: AI is 0, 4 is 1, tS is 2 and r= is 3.
  const std::string text =
      std::string(kHead) +
      "[phoneme AI]\nclass = vowel\nvoiced = 1\nformants = 660 1200 2550\n"
      "formants_end = 400 1880 2500\n"
      "[phoneme 4]\nclass = stop\nvoiced = 1\nclosure = 20\nburst = 0\n"
      "vot = 0\nclosure_voicing = 50\n"
      "[phoneme tS]\nclass = affricate\nclosure = 50\nburst = 15\n"
      "frication = 60\nparallel = 0 57 48 48 46 0\n"
      "[phoneme r=]\nclass = vowel\nvoiced = 1\nformants = 474 1379 1710 3334\n"
      "[phoneme _]\nclass = silence\n";
  VoiceData v;
  std::string error;
  ASSERT_TRUE(parseVoice(text, v, error)) << error;
  EXPECT_TRUE(v.phonemes[0].hasEnd);
  // Index 1 is F2, the second number of formants_end.
  EXPECT_DOUBLE_EQ(v.phonemes[0].formantsEnd[1], 1880);
  EXPECT_DOUBLE_EQ(v.phonemes[1].closureVoicingDb, 50);
  EXPECT_EQ(v.phonemes[2].phonemeClass, PhonemeClass::kAffricate);
  // The '=' in the header must stay part of the symbol and not be read as a key's separator.
  EXPECT_EQ(v.find("r="), 3);
  EXPECT_DOUBLE_EQ(v.phonemes[3].formants[2], 1710);
}

}  // namespace
}  // namespace voice
