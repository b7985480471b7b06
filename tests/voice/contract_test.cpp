// The C interface's contract, seen from a caller of the loaded library. The cases that do not
// depend on how a voice is synthesized run on a voice of each method: the formant fr3 and the
// diphone voice that diphone_fixture.h makes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

#include "diphone_fixture.h"
#include "mbrola_binding.h"

namespace voicetest {
namespace {

// Both voices run at this rate, so one millisecond is 16 samples. The expected counts in the tests
// follow from it: "a 100" gives 1600 samples.
constexpr int kRate = 16000;

// A voice the contract is checked on.
struct VoiceUnderTest {
  const char* label;
  // A function, not a string, so that filling kVoices does not call diphoneFixture(). It is called
  // when a test asks for the path.
  std::string (*init)();          // what init_MBR is given
  // VoiceByPathAndNotAVoice opens this folder itself and then folder + "/" + info[0] + ".voice",
  // so the file in it must carry the name given in info[0].
  std::string (*folder)();        // the folder of NAME.voice (and of its database)
  std::vector<std::string> info;  // getDatabaseInfo_MBR 0 to 5
  // UnknownSymbolsAreSilentWithoutErrorWhenAsked applies this limit as it stands. AudioTypes adds
  // the coarseness of the output format to it.
  int silenceLimit;               // the largest |sample| "_" may play: a faint noise floor
  // The durations must add up to 800 ms, because TheSameFileGivesTheSameSamples expects 800 * 16 =
  // 12800 samples from either voice.
  std::vector<std::string> file;  // a phoneme file of 800 ms
  // Sparse pitch points after a first one, a cluster without any, no final silence.
  std::vector<std::string> interleaved;
};

// Cuts the fixture's path at its last slash. A path without a slash would come back whole, since
// rfind then gives npos.
std::string fixtureFolder() {
  const std::string& path = diphoneFixture().path;
  return path.substr(0, path.rfind('/'));
}

// Each TEST_P below runs once per entry. The label ends up in the test's name, so it must be
// unique and hold only letters, digits and underscores.
const VoiceUnderTest kVoices[] = {
    {"formant_fr3",
     [] { return std::string("fr3"); },
     [] { return std::string(KAVEL_SOURCE_DIR) + "/voice/voices/fr3"; },
     {"fr3", "fr", "male", "16000",
      "i e E a O o u y 2 9 @ e~ a~ o~ 9~ j w H l R m n N p t k b d g f s S v z Z _",
      "French male formant voice: oral vowels from Calliope (1989), consonants from Klatt (1980) "
      "and Zue (1976), French timing estimates"},
     64,  // 0.2 % of full scale
     {"b 80\n", "o 150\n", "Z 90\n", "u 200\n", "R 80\n", "_ 200\n"},
     {"a 150 0 100\n", "s 80\n", "t 60\n", "R 70\n", "a 150\n", "l 60\n", "o 200 100 180\n",
      "m 80\n", "a 90 50 120\n"}},
    {"diphone_fixture",
     [] { return diphoneFixture().path; },
     fixtureFolder,
     {"kvfix", "xx", "female", "16000", "a i o u m n j s _", "synthetic diphones of the tests"},
     64,  // the fixture's pause: noise within +-40
     // o before s and u before the pause are missing from the database.
     {"m 80\n", "o 150\n", "s 90\n", "u 200\n", "n 80\n", "_ 200\n"},
     {"a 150 0 100\n", "s 80\n", "j 60\n", "m 70\n", "a 150\n", "n 60\n", "o 200 100 180\n",
      "s 80\n", "u 90 50 120\n"}},
};

class ContractTest : public ::testing::TestWithParam<VoiceUnderTest> {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs. The diphone fixture is
  // checked for the formant voice too, so a fixture that could not be made stops both sets. The
  // final resetError lets a test start from a lastError of 0.
  void SetUp() override {
    m = Mbrola::get();
    ASSERT_NE(m, nullptr) << "cannot load " KAVEL_TEST_LIBRARY;
    ASSERT_EQ(diphoneFixture().error, "");
    std::string name = GetParam().init();
    ASSERT_EQ(m->init(name.data()), 0) << m->errorText();
    m->resetError();
  }
  // Takes the name by value so that data() points to a writable copy that belongs to this call.
  bool init(std::string name) const { return m->init(name.data()) == 0; }
  // Runs even when SetUp stopped early, hence the test for a library that did not load. The
  // no-error flag is put back because the test of unknown symbols leaves it on.
  void TearDown() override {
    if (!m) return;
    m->setNoError(0);
    m->close();
    m->resetError();
  }
  const Mbrola* m = nullptr;
};

// One step of a write/flush/read sequence and the samples the read must give.
struct Step {
  enum Kind { kWrite, kFlush, kRead, kReset } kind;
  std::string text;   // kWrite
  // Each read takes the samples away, so the counts do not add up over the steps: the first case
  // expects 1600 for "a 100" and then 800 for "i 50", not 2400.
  int expectSamples;  // kRead: samples available now
};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
};

// A phoneme is held back until the next one or a flush arrives, while a silence is rendered at
// once. That decides which read of a sequence gets which samples.
TEST_P(ContractTest, WriteFlushReadSequences) {
  // In the case of the fractions, eight times 10.05 ms is 80.4 ms, or 1286.4 samples, and 1286 are
  // expected. Rounding each 160.8 to 161 would give 1288, and cutting each to 160 would give 1280.
  const SequenceCase cases[] = {
      {"a phoneme waits for the next one",
       {{Step::kWrite, "a 100\n", 0},
        {Step::kRead, "", 0},
        {Step::kWrite, "i 50\n", 0},
        {Step::kRead, "", 1600},
        {Step::kFlush, "", 0},
        {Step::kRead, "", 800}}},
      {"a file ending in _ is whole before its flush",
       {{Step::kWrite, "a 100\n", 0},
        {Step::kWrite, "_ 90\n", 0},
        {Step::kRead, "", 1600 + 1440},
        {Step::kFlush, "", 0},
        {Step::kRead, "", 0}}},
      {"samples stay across flushes until read",
       {{Step::kWrite, "a 100\n", 0},
        {Step::kFlush, "", 0},
        {Step::kWrite, "i 100\n", 0},
        {Step::kFlush, "", 0},
        {Step::kRead, "", 3200}}},
      {"a flush line in the text", {{Step::kWrite, "a 100\n#\n", 0}, {Step::kRead, "", 1600}}},
      {"a line in pieces runs together",
       {{Step::kWrite, "a 1", 0},
        {Step::kWrite, "00\n", 0},
        {Step::kFlush, "", 0},
        {Step::kRead, "", 1600}}},
      {"flush completes a last line without its line feed",
       {{Step::kWrite, "a 100", 0}, {Step::kFlush, "", 0}, {Step::kRead, "", 1600}}},
      {"fractions are carried, not rounded per phoneme",
       {{Step::kWrite, "a 10.05\na 10.05\na 10.05\na 10.05\na 10.05\na 10.05\na 10.05\na 10.05\n",
         0},
        {Step::kFlush, "", 0},
        {Step::kRead, "", 1286}}},
      {"comments, blank lines and CR line ends",
       {{Step::kWrite, "; a comment\n\n  \na 50 ; trailing\r\n_ 50\r\n", 0},
        {Step::kRead, "", 1600}}},
      {"reset drops input and samples",
       {{Step::kWrite, "a 100\ni 100\n", 0},
        {Step::kReset, "", 0},
        {Step::kRead, "", 0},
        {Step::kFlush, "", 0},
        {Step::kRead, "", 0},
        {Step::kWrite, "a 10\n_ 10\n", 0},
        {Step::kRead, "", 320}}},
      {"zero durations are fine",
       {{Step::kWrite, "a 0\n_ 0\ni 0\n", 0}, {Step::kFlush, "", 0}, {Step::kRead, "", 0}}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Input or samples that an earlier case left behind would be counted in this one.
    m->reset();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.kind) {
        case Step::kWrite:
          // The result is the number of bytes taken, also for a piece that ends in the middle of a
          // line: "a 1" gives 3.
          EXPECT_EQ(m->put(s.text), int(s.text.size())) << m->errorText();
          break;
        case Step::kFlush:
          EXPECT_EQ(m->flush(), 1);
          break;
        case Step::kReset:
          EXPECT_EQ(m->reset(), 1);
          break;
        case Step::kRead:
          // drain takes all that is ready, so a second read with nothing written in between would
          // expect 0.
          EXPECT_EQ(int(m->drain().size()), s.expectSamples);
          break;
      }
    }
  }
  EXPECT_EQ(m->lastError(), 0) << m->errorText();
}

// The text ends in a silence, so its 200 ms are ready without a flush: 3200 samples, more than
// three buffers of 1000.
TEST_P(ContractTest, ReadGivesAtMostCountAndGoesOn) {
  m->put("a 100\n_ 100\n");
  int16_t buffer[1000];
  int total = 0;
  // Both 0 and a negative error code end the loop. An error halfway would therefore show up as a
  // total below 3200.
  for (int n; (n = m->readtype(buffer, 1000, MBR_AUDIO_LIN16)) > 0;) {
    EXPECT_LE(n, 1000);
    total += n;
  }
  EXPECT_EQ(total, 3200);
  // Three arguments are refused one at a time: no buffer, a number that is no audio type, and a
  // negative count.
  EXPECT_EQ(m->readtype(nullptr, 10, 0), MBR_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(m->readtype(buffer, 10, 4), MBR_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(m->readtype(buffer, -1, 0), MBR_ERROR_BAD_ARGUMENT);
  m->put("a 10\n_ 10\n");  // an error does not stick
  EXPECT_EQ(int(m->drain().size()), 320);
}

// A line that cannot be parsed is dropped and adds no samples, while an unknown phoneme keeps its
// duration as silence. So "a 50" and "xyz 100" give 150 ms, or 2400 samples, but a bad line
// between two "a 50" leaves just 1600.
TEST_P(ContractTest, LineErrorsNameTheLineAndKeepTheRest) {
  struct Case {
    std::string text;
    int result;
    std::string message;
    int samples;  // of the whole text after a flush
  };
  // Ten bytes over the limit. Its message quotes a part of the line, so the table leaves it empty
  // and the start is compared after the loop.
  const std::string longLine(MBR_MAX_LINE_BYTES + 10, 'x');
  const Case cases[] = {
      {"a 50\nb x\na 50\n", MBR_ERROR_SYNTAX,
       "line 2: duration 'x' is not a number, line skipped: \"b x\"", 1600},
      {"a 50 10\n", MBR_ERROR_SYNTAX,
       "line 1: pitch points come in pairs (position, Hz), line skipped: \"a 50 10\"", 0},
      {"a\n", MBR_ERROR_SYNTAX, "line 1: missing duration after 'a', line skipped: \"a\"", 0},
      {"a -5\n", MBR_ERROR_SYNTAX,
       "line 1: duration -5 is outside 0..60000 ms, line skipped: \"a -5\"", 0},
      {"a 50\nxyz 100\n", MBR_ERROR_UNKNOWN_PHONEME,
       "line 2: unknown phoneme 'xyz' in \"xyz 100\", rendered as 100 ms of silence", 2400},
      // Fields are separated by spaces and tabs only.
      {"a 100 (0,120) (100,100)\n_ 10\n", MBR_ERROR_SYNTAX,
       "line 1: pitch point '(0,120) (100,100)' is not two numbers, line skipped: "
       "\"a 100 (0,120) (100,100)\"",
       160},
      {"a,60000,50 90\n", MBR_ERROR_UNKNOWN_PHONEME,
       "line 1: unknown phoneme 'a,60000,50' in \"a,60000,50 90\", rendered as 90 ms of silence",
       1440},
      {longLine + "\na 50\n", MBR_ERROR_LINE_TOO_LONG, "", 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // The expected messages count lines from 1 in each case, so neither input nor an error of the
    // case before may be left.
    m->reset();
    m->flush();
    m->resetError();
    // The error code replaces the byte count even though the lines after the bad one are still
    // taken, as the sample count below shows.
    EXPECT_EQ(m->put(c.text), c.result);
    EXPECT_EQ(m->lastError(), c.result);
    if (!c.message.empty()) {
      EXPECT_EQ(m->errorText(), c.message);
    }
    m->flush();
    EXPECT_EQ(int(m->drain().size()), c.samples);
  }
  // The last case's error is still stored here, as flush and drain did not clear it. The case with
  // the long line must therefore stay last in the table.
  const std::string text = m->errorText();
  // rfind with position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(text.rfind("line 1: longer than 16384 bytes, dropped: \"xxx", 0), 0u) << text;
}

TEST_P(ContractTest, UnknownSymbolsAreSilentWithoutErrorWhenAsked) {
  m->setNoError(1);
  EXPECT_EQ(m->getNoError(), 1);
  // With the flag set, put gives the 8 bytes of the line instead of MBR_ERROR_UNKNOWN_PHONEME.
  EXPECT_EQ(m->put("xyz 100\n"), 8);
  EXPECT_EQ(m->lastError(), 0);
  m->flush();
  const auto samples = m->drain();
  ASSERT_EQ(samples.size(), 1600u);
  // Rendered as the voice's silence: its faint noise floor or its recorded pause.
  m->reset();
  // The comparison is exact, noise included, so both renderings must begin from the same state:
  // the first follows init, the second follows reset.
  EXPECT_EQ(samples, m->speak("_ 100\n"));
  for (int16_t s : samples) ASSERT_LE(std::abs(s), GetParam().silenceLimit);
}

// The phoneme written before close is still waiting. The new voice must not inherit it: the last
// line expects 1600 samples, where a leftover "a 100" would make them 3200.
TEST_P(ContractTest, CloseAndInitAgain) {
  m->put("a 100\n");
  m->close();
  EXPECT_EQ(m->put("a 100\n"), MBR_ERROR_NO_VOICE);
  EXPECT_EQ(m->lastError(), MBR_ERROR_NO_VOICE);
  ASSERT_TRUE(init(GetParam().init())) << m->errorText();
  EXPECT_EQ(int(m->speak("a 100\n").size()), 1600);
}

// SetUp has already opened a voice, so the loop also shows that a failed init leaves no voice open
// rather than the one before. Afterwards a good init must bring everything back.
TEST_P(ContractTest, EveryEntryIsSafeAfterAFailedInit) {
  struct Init {
    std::string name;
    int code;
  };
  const std::string garbage = ::testing::TempDir() + "/garbage.voice";
  // The literal is split because E is a hexadecimal digit: written in one piece, the escape would
  // swallow it. The unnamed stream closes at the end of the statement, so the bytes are on disk
  // before init reads them.
  std::ofstream(garbage) << "\x7f"
                            "ELF not a voice\n";
  // Diphone voices whose database is missing, and not a database.
  TempFolder folder;
  // Given to writeVoiceFolder as the database of "baddb", whereas "nodb" passes nullptr and gets
  // none. A missing database counts as a file not found, an unreadable one as not a voice.
  const std::vector<unsigned char> notADatabase = {'n', 'o', 't', '\n'};
  const Init inits[] = {
      {"nosuchvoice", MBR_ERROR_FILE_NOT_FOUND},
      {"../fr3", MBR_ERROR_FILE_NOT_FOUND},
      {"", MBR_ERROR_FILE_NOT_FOUND},
      {garbage, MBR_ERROR_NOT_A_VOICE},
      {writeVoiceFolder(folder.path(), "nodb", fixtureVoiceText("nodb", "nodb.dph"), nullptr),
       MBR_ERROR_FILE_NOT_FOUND},
      {writeVoiceFolder(folder.path(), "baddb", fixtureVoiceText("baddb", "baddb.dph"),
                        &notADatabase),
       MBR_ERROR_NOT_A_VOICE}};
  // Each case is copied because init needs a writable name. Within the loop the variable hides the
  // fixture's own init, which is used again after it.
  for (Init init : inits) {
    SCOPED_TRACE(init.name);
    EXPECT_EQ(m->init(init.name.data()), init.code);
    EXPECT_EQ(m->lastError(), init.code);
    int16_t buffer[16];
    char text[64];
    EXPECT_EQ(m->put("a 100\n"), MBR_ERROR_NO_VOICE);
    // Without a voice, flush and reset answer 0, while put and the read calls answer with the
    // error code.
    EXPECT_EQ(m->flush(), 0);
    EXPECT_EQ(m->readtype(buffer, 16, 0), MBR_ERROR_NO_VOICE);
    EXPECT_EQ(m->read(buffer, 16), MBR_ERROR_NO_VOICE);
    EXPECT_EQ(m->reset(), 0);
    EXPECT_LT(m->getDatabaseInfo(text, sizeof text, 0), 0);
    // The query for the size, which otherwise gives a positive length, must fail as well.
    EXPECT_LT(m->getDatabaseInfo(nullptr, 0, 0), 0);
    // The setters give nothing back, so their effect is seen elsewhere: the rate reads as 0, and
    // setVolumeRatio leaves its error in lastError.
    m->setFreq(8000);
    EXPECT_EQ(m->getFreq(), 0);
    m->setVolumeRatio(2);
    EXPECT_EQ(m->lastError(), MBR_ERROR_NO_VOICE);
    m->setParser(nullptr);
    // The version text does not need a voice.
    EXPECT_GT(m->getVersion(text, sizeof text), 0);
    // The second call finds nothing to close and must do no harm.
    m->close();
    m->close();
  }
  std::remove(garbage.c_str());
  EXPECT_TRUE(init(GetParam().init())) << m->errorText();
  EXPECT_EQ(int(m->speak("a 100\n").size()), 1600);
}

// init takes a folder or the .voice file inside it, besides the plain name that SetUp uses for
// fr3.
TEST_P(ContractTest, VoiceByPathAndNotAVoice) {
  std::string dir = GetParam().folder();
  std::string file = dir + "/" + GetParam().info[0] + ".voice";
  EXPECT_EQ(m->init(dir.data()), 0) << m->errorText();
  EXPECT_EQ(m->init(file.data()), 0) << m->errorText();
  std::string text = ::testing::TempDir() + "/text.voice";
  std::ofstream(text) << "# a comment\nhello\n";
  EXPECT_EQ(m->init(text.data()), MBR_ERROR_NOT_A_VOICE);
  EXPECT_EQ(m->errorText(),
            text + " is not a valid voice file: line 2: a voice file starts with [voice]");
  std::remove(text.c_str());
}

TEST_P(ContractTest, DatabaseInfo) {
  const std::vector<std::string>& expected = GetParam().info;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // Without a buffer the result is the size needed, terminator included. With one it is the
    // length of the text alone: "fr3" gives 4 here and 3 below.
    EXPECT_EQ(m->getDatabaseInfo(nullptr, 0, i), int(expected[size_t(i)].size()) + 1);
    char text[512];
    EXPECT_EQ(m->getDatabaseInfo(text, sizeof text, i), int(expected[size_t(i)].size()));
    EXPECT_EQ(text, expected[size_t(i)]);
  }
  char text[512];
  char small[3];
  // Three bytes hold two characters and the terminator, so "fr3" comes back as "fr" and "kvfix" as
  // "kv".
  EXPECT_EQ(m->getDatabaseInfo(small, sizeof small, 0), 2);
  EXPECT_EQ(small, expected[0].substr(0, 2));
  EXPECT_LT(m->getDatabaseInfo(text, sizeof text, 6), 0);
  EXPECT_LT(m->getDatabaseInfo(text, sizeof text, -1), 0);
}

TEST_P(ContractTest, ErrorTextIsTruncatedAndTerminated) {
  m->put("a x\n");
  const int need = m->lastErrorStr(nullptr, 0);
  EXPECT_EQ(need, int(m->errorText().size()) + 1);
  char small[6];
  // The filler makes a missing terminator visible: without a zero after "line ", the string
  // comparison would run on into something else.
  std::memset(small, '?', sizeof small);
  EXPECT_EQ(m->lastErrorStr(small, sizeof small), 5);
  EXPECT_STREQ(small, "line ");
  m->resetError();
  EXPECT_EQ(m->lastError(), 0);
  EXPECT_EQ(m->errorText(), "");
}

// What the bytes of a sample of each audio type stand for on the 16-bit scale.
int decoded(int type, const uint8_t* p) {
  switch (type) {
    case MBR_AUDIO_LIN16: {
      int16_t v;
      // Copied byte by byte because p points into a byte buffer and need not be aligned for an
      // int16_t.
      std::memcpy(&v, p, 2);
      return v;
    }
    case MBR_AUDIO_LIN8:
      // The format is unsigned with its zero at 128, and one step is 256 on the 16-bit scale: byte
      // 129 decodes to 256.
      return (int(p[0]) - 128) * 256;
    case MBR_AUDIO_ULAW: {
      // Mu-law bytes are stored inverted. 0xFF gives b = 0, so (0 + 0x84) - 0x84 = 0. 0x00 gives b
      // = 0xFF, exponent 7 and mantissa 15, so (120 + 132) * 128 - 132 = 32124, negative because
      // the sign bit is set.
      const int b = ~p[0] & 0xFF, exponent = (b >> 4) & 7, mantissa = b & 0x0F;
      const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
      return b & 0x80 ? -magnitude : magnitude;
    }
    default: {
      // A-law flips every second bit. 0xD5 becomes 0x80, exponent 0 and mantissa 0, which decodes
      // to +8: the format has no exact zero. 0xAA becomes 0xFF and decodes to (240 + 264) * 64 =
      // 32256.
      const int a = p[0] ^ 0x55, exponent = (a >> 4) & 7, mantissa = a & 0x0F;
      const int magnitude =
          exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
      // The sign bit means the opposite of the one in mu-law: set is positive.
      return a & 0x80 ? magnitude : -magnitude;
    }
  }
}

TEST_P(ContractTest, AudioTypes) {
  struct Case {
    int type;
    size_t bytes;
    double slack, relativeSlack;  // how far a decoded sample may lie from the 16-bit one
  };
  // LIN16 must match exactly. LIN8 may lose up to 255, just under one step of 256. The two
  // logarithmic formats have 4 mantissa bits, so their steps grow with the sample and the
  // allowance is relative, plus 16 for the small values.
  const Case cases[] = {{MBR_AUDIO_LIN16, 2, 0, 0},
                        {MBR_AUDIO_LIN8, 1, 255, 0},
                        {MBR_AUDIO_ULAW, 1, 16, 1.0 / 16},
                        {MBR_AUDIO_ALAW, 1, 16, 1.0 / 16}};
  // At 16 samples per millisecond the vowel lies at samples 160 to 479, between two silences of
  // 160.
  const std::string text = "_ 10\na 20\n_ 10\n";
  m->reset();
  m->put(text);
  const std::vector<int16_t> reference = m->drain();
  ASSERT_EQ(reference.size(), 640u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    m->reset();
    m->put(text);
    // Room for 4096 samples of two bytes, filled with a pattern so that bytes left untouched can
    // be recognized.
    std::vector<uint8_t> bytes(4096 * 2, 0x5A);
    const int n = m->readtype(bytes.data(), 4096, c.type);
    ASSERT_EQ(n, 640);
    // The count is in samples, not bytes. The first byte after 640 samples must still hold the
    // pattern, at offset 1280 for LIN16 and 640 for the others.
    EXPECT_EQ(bytes[size_t(n) * c.bytes], 0x5A) << "wrote past the count";
    // The leading silence decodes within the voice's noise floor, give or take one step of
    // the format.
    for (size_t i = 0; i < 160; ++i) {
      ASSERT_LE(std::abs(decoded(c.type, &bytes[i * c.bytes])),
                GetParam().silenceLimit + (c.type == MBR_AUDIO_LIN8 ? 256 : 16))
          << "sample " << i;
    }
    int loudest = 0;
    for (size_t i = 0; i < size_t(n); ++i) {
      const int x = reference[i], y = decoded(c.type, &bytes[i * c.bytes]);
      // For a mu-law sample of -1000 the allowance is 16 + 1000 / 16 = 78.5.
      ASSERT_LE(std::abs(y - x), c.slack + c.relativeSlack * std::abs(x)) << "sample " << i;
      if (i >= 160 && i < 480) loudest = std::max(loudest, std::abs(y));
    }
    // The comparison above would also hold if the reference and the output were both silent.
    EXPECT_GT(loudest, 1000) << "no sound in the vowel";
  }
}

// The text lasts 300 ms, so 22050 Hz should give 6615 samples. Two samples of slack are allowed at
// the other rates, but none at the voice's own.
TEST_P(ContractTest, OutputRatesScaleTheLength) {
  const int rates[] = {8000, 22050, 44100};
  for (int rate : rates) {
    SCOPED_TRACE(rate);
    m->setFreq(rate);
    EXPECT_EQ(m->getFreq(), rate);
    const auto samples = m->speak("_ 50\na 200\n_ 50\n");
    EXPECT_NEAR(double(samples.size()), 0.3 * rate, 2);
  }
  m->setFreq(kRate);
  EXPECT_EQ(int(m->speak("_ 50\na 200\n_ 50\n").size()), 4800);
  // A refused rate is reported through lastError and leaves the old one in force.
  m->setFreq(100);
  EXPECT_EQ(m->lastError(), MBR_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(m->getFreq(), kRate);
}

// Each rendering starts after a reset, so that the three can be compared sample by sample.
TEST_P(ContractTest, VolumeScalesAndClipsWithoutWrapping) {
  const std::string text = "_ 20\na 200\n_ 20\n";
  m->reset();
  const auto normal = m->speak(text);
  EXPECT_FLOAT_EQ(m->getVolumeRatio(), 1.0f);
  m->setVolumeRatio(0.5f);
  EXPECT_FLOAT_EQ(m->getVolumeRatio(), 0.5f);
  m->reset();
  const auto half = m->speak(text);
  m->setVolumeRatio(16.0f);
  m->reset();
  const auto loud = m->speak(text);
  ASSERT_EQ(normal.size(), half.size());
  ASSERT_EQ(normal.size(), loud.size());
  double e1 = 0, e2 = 0;
  for (size_t i = 0; i < normal.size(); ++i) {
    e1 += double(normal[i]) * normal[i];
    e2 += double(half[i]) * half[i];
    if (std::abs(normal[i]) > 2000) {
      // At a ratio of 16 a sample of 3000 would be 48000, beyond the 16-bit range. Clipping keeps
      // it at the positive end, whereas wrapping would turn it into 48000 - 65536 = -17536.
      ASSERT_EQ(normal[i] > 0, loud[i] > 0) << "sample " << i << " wrapped";
      ASSERT_GE(std::abs(loud[i]), std::abs(normal[i]));
    }
  }
  // Energy goes with the square of the amplitude, so half the volume gives a quarter of the
  // energy, and the root brings back 0.5.
  EXPECT_NEAR(std::sqrt(e2 / e1), 0.5, 0.01);
  m->setVolumeRatio(-1.0f);
  EXPECT_EQ(m->lastError(), MBR_ERROR_BAD_ARGUMENT);
  EXPECT_FLOAT_EQ(m->getVolumeRatio(), 16.0f);
}

// A rename takes the old name away, a clone adds a second one: X replaces a, while both i and Y
// work.
TEST_P(ContractTest, RenamesAndClones) {
  m->close();
  std::string name = GetParam().init(), renames = "a X", clones = "i Y";
  ASSERT_EQ(m->initRename(name.data(), renames.data(), clones.data()), 0) << m->errorText();
  EXPECT_EQ(m->put("X 10\nY 10\ni 10\n"), 15);
  // The unknown "a" still lasts its 10 ms as silence, which makes four times 10 ms, or 640
  // samples, in the drain below.
  EXPECT_EQ(m->put("a 10\n"), MBR_ERROR_UNKNOWN_PHONEME);
  m->flush();
  EXPECT_EQ(int(m->drain().size()), 640);
  // The list is read in pairs, so a single name has no partner and is refused.
  std::string odd = "a";
  EXPECT_EQ(m->initRename(name.data(), odd.data(), nullptr), MBR_ERROR_BAD_RENAME);
  std::string unknown = "qq X";
  EXPECT_EQ(m->initRename(name.data(), nullptr, unknown.data()), MBR_ERROR_BAD_RENAME);
  EXPECT_EQ(m->errorText(), "clone of 'qq': the voice has no such phoneme");
  EXPECT_EQ(m->initRename(name.data(), nullptr, nullptr), 0);
}

TEST_P(ContractTest, AliasesOfTheVoice) {
  // A plays a; J plays n then j, sharing the duration.
  auto fresh = [&](const char* text) {
    m->reset();
    return m->speak(text);
  };
  EXPECT_EQ(fresh("A 100\n"), fresh("a 100\n"));
  // The sharing is exact: J splits its 100 ms into two halves of 50 and must match the written-out
  // pair sample for sample.
  EXPECT_EQ(fresh("J 100\n"), fresh("n 50\nj 50\n"));
}

// A parser that builds its phones inside the callback, as a real one would.
struct PhoneMaker {
  const Mbrola* m;
  int made = 0;
  // The engine calls this while it is being read, so initPhone and appendf0Phone must work from
  // inside a read. The first call gives "i", the second "_", and the third ends the input with
  // null, as does an earlier error.
  static Phone* nextPhone(void* self) {
    auto* maker = static_cast<PhoneMaker*>(self);
    if (maker->made == 2) return nullptr;
    std::string name = maker->made++ == 0 ? "i" : "_";
    Phone* phone = maker->m->initPhone(name.data(), 50);
    maker->m->appendf0Phone(phone, 50, 140);
    return maker->m->lastError() == 0 ? phone : nullptr;
  }
};

// A parser whose phones were all made beforehand. It hands them out in order and then gives null
// for the end of the input.
struct PhoneQueue {
  std::vector<Phone*> phones;
  size_t next = 0;
  static Phone* nextPhone(void* self) {
    auto* q = static_cast<PhoneQueue*>(self);
    return q->next < q->phones.size() ? q->phones[q->next++] : nullptr;
  }
};

// Phones replace text as the input: drain pulls them through the parser. The queue holds 100 ms
// and 50 ms, so 2400 samples, and its "#" phone releases the last vowel as a flush line would.
TEST_P(ContractTest, PhoneObjectsThroughAParser) {
  std::string a = "a", flush = "#";
  Phone* p = m->initPhone(a.data(), 100);
  ASSERT_NE(p, nullptr);
  m->appendf0Phone(p, 0, 150);
  m->appendf0Phone(p, 100, 150);
  Phone* scratch = m->initPhone(a.data(), 50);
  m->appendf0Phone(scratch, 50, 300);
  // Drops the pitch point just added but keeps the 50 ms, which the expected 2400 samples include.
  m->resetPhone(scratch);
  PhoneQueue queue{{p, scratch, m->initPhone(flush.data(), 0)}};
  // The parser points at the local queue, so both must live until the drain below is done.
  PhoneParser parser{&PhoneQueue::nextPhone, &queue};
  m->setParser(&parser);
  EXPECT_EQ(int(m->drain().size()), 2400);
  PhoneMaker maker{m};
  PhoneParser making{&PhoneMaker::nextPhone, &maker};
  m->setParser(&making);
  // Two phones of 50 ms. No "#" is needed, as the last one is a silence.
  EXPECT_EQ(int(m->drain().size()), 1600);
  m->setParser(nullptr);
  EXPECT_EQ(m->lastError(), 0) << m->errorText();
  EXPECT_EQ(m->initPhone(nullptr, 10), nullptr);
  EXPECT_EQ(m->lastError(), MBR_ERROR_BAD_ARGUMENT);
  m->resetError();
  EXPECT_EQ(m->initPhone(a.data(), -1), nullptr);
  EXPECT_EQ(m->lastError(), MBR_ERROR_BAD_ARGUMENT);
  m->resetError();
  // The call gives nothing back, so the error is seen only through lastError.
  m->appendf0Phone(nullptr, 0, 100);
  EXPECT_EQ(m->lastError(), MBR_ERROR_BAD_ARGUMENT);
}

// put first asks for a drain by answering 0, though it still takes the input, and refuses only
// much later. Nothing is read here, so the queue only grows.
TEST_P(ContractTest, ManyQueuedPhonemesAskForADrainThenRefuse) {
  std::string block;
  for (int i = 0; i < 1024; ++i) block += "a 1\n";
  int zeroAt = -1, refusedAt = -1;
  // The bound lies above the expected refusal at 64, so the loop ends even if nothing is refused.
  for (int i = 0; i < 70 && refusedAt < 0; ++i) {
    const int r = m->put(block);
    if (r == 0 && zeroAt < 0) zeroAt = i;
    if (r < 0) refusedAt = i;
  }
  EXPECT_EQ(zeroAt, 3);  // 4096 phonemes wait
  // Blocks 0 to 63 were taken, that is 64 * 1024 = 65536 phonemes, and the next block is refused.
  EXPECT_EQ(refusedAt, 64);
  EXPECT_EQ(m->lastError(), MBR_ERROR_QUEUE_FULL);
  // Emptying the queue is enough to make put take input again.
  m->reset();
  EXPECT_EQ(m->put("a 10\n"), 5);
}

TEST_P(ContractTest, TheSameFileGivesTheSameSamples) {
  // As a caller drives it: flush, lines, drain, flush; twice.
  auto file = [&] {
    // No reset is called between the two runs, so the flushes alone must bring the engine back to
    // the same state.
    m->flush();
    for (const std::string& line : GetParam().file) m->put(line);
    auto samples = m->drain();
    m->flush();
    return samples;
  };
  const auto first = file();
  ASSERT_EQ(first.size(), 12800u);
  const auto second = file();
  // Stops on a difference in length, because the loop below indexes both vectors by the size of
  // the first.
  ASSERT_EQ(second.size(), first.size());
  size_t firstDifference = 0;
  while (firstDifference < first.size() && first[firstDifference] == second[firstDifference]) {
    ++firstDifference;
  }
  EXPECT_EQ(firstDifference, first.size())
      << "the second run differs from sample " << firstDifference;
}

// Some lines have no pitch points of their own and a later line brings the next one. Draining
// after each line must not change how the pitch runs between them.
TEST_P(ContractTest, DrainingBetweenLinesChangesNothing) {
  const std::vector<std::string>& lines = GetParam().interleaved;
  m->reset();
  std::string all;
  for (const std::string& line : lines) all += line;
  const auto atOnce = m->speak(all);
  m->reset();
  const std::vector<int16_t> lineByLine = m->speakLineByLine(lines);
  EXPECT_EQ(lineByLine, atOnce);
}

TEST_P(ContractTest, SilencesWithPitchPointsKeepReadsAndWritesApart) {
  // A silence is rendered before the phoneme after it is known; what follows it, and the silence
  // itself, must not depend on when it was read, nor on how much each read asked for. A silence
  // of no length carries a point too, and an utterance starts after a flush ("#").
  const std::vector<std::string> lines = {
      "_ 50 0 110\n", "a 120 50 130\n", "s 90\n",         "_ 120\n", "o 150 50 160\n", "s 80\n",
      "_ 30\n",       "_ 0 0 200\n",    "u 100 80 100\n", "m 70\n",  "_ 60\n",         "#\n",
      "a 100\n",      "_ 50\n"};
  struct Interleaving {
    const char* label;
    size_t linesPerWrite;  // 0: all at once
    // A readsPerWrite of -1 reads until nothing is left. With 1, samples pile up behind the
    // writes: one sample after each of the 14 lines has taken at most 14 by the last line.
    int readSize, readsPerWrite;
  };
  const Interleaving kWays[] = {
      {"a line at a time, drained after each", 1, 4096, -1},
      {"a line at a time, one read of 1 sample after each", 1, 1, 1},
      {"a line at a time, drained 37 samples a read", 1, 37, -1},
      {"two lines at a time, one read of 700 samples after each", 2, 700, 1},
      {"all at once, drained 1 sample a read", 0, 1, -1},
  };
  m->reset();
  const auto atOnce = m->speakInterleaved(lines, 0, 4096, -1);
  // The durations add up to 1020 ms, or 16320 samples. The bound keeps the comparisons from
  // passing on an empty or shortened reference.
  ASSERT_GT(atOnce.size(), 16000u);
  for (const Interleaving& way : kWays) {
    m->reset();
    const auto s = m->speakInterleaved(lines, way.linesPerWrite, way.readSize, way.readsPerWrite);
    size_t firstDifference = 0;
    // Both lengths are tested because an interleaved run may come out shorter, and its size is
    // only an EXPECT, so that the other ways are still tried.
    while (firstDifference < atOnce.size() && firstDifference < s.size() &&
           atOnce[firstDifference] == s[firstDifference])
      ++firstDifference;
    EXPECT_EQ(s.size(), atOnce.size()) << way.label;
    EXPECT_EQ(firstDifference, atOnce.size())
        << way.label << ": differs from sample " << firstDifference;
  }
}

TEST_P(ContractTest, VersionText) {
  char text[128];
  EXPECT_GT(m->getVersion(text, sizeof text), 0);
  EXPECT_EQ(m->getVersion(nullptr, 0), int(std::strlen(text)) + 1);
}

// A diphone voice's database through init_MBR: a malformed file is refused with -41 and what is
// wrong with it, a missing one with -40 and what to install, a voice that the database does not
// cover with -41 and the phone it lacks.
class DiphoneDatabaseTest : public ::testing::Test {
 protected:
  // Builds a valid database in memory but opens no voice. The header is kept because the helpers
  // below compute the offsets of units and marks from it.
  void SetUp() override {
    m = Mbrola::get();
    ASSERT_NE(m, nullptr) << "cannot load " KAVEL_TEST_LIBRARY;
    good = fixtureDatabase();
    ASSERT_FALSE(good.empty());
    std::memcpy(&header, good.data(), sizeof header);
  }
  void TearDown() override {
    if (!m) return;
    m->close();
    m->resetError();
  }
  // Reads or changes record T at `offset` of `bytes`.
  template <typename T, typename F>
  static void edit(std::vector<unsigned char>& bytes, uint64_t offset, F change) {
    // The record is copied out and back because a record inside a byte vector need not be aligned.
    // The offset is not checked: the whole record must lie within the bytes.
    T record;
    std::memcpy(&record, bytes.data() + offset, sizeof record);
    change(record);
    std::memcpy(bytes.data() + offset, &record, sizeof record);
  }
  // Offsets come from the header of the good database, so they hold for a copy as long as its
  // tables have not moved.
  uint64_t unitAt(size_t i) const {
    return header.unitsOffset + i * sizeof(voice::DiphoneUnitRecord);
  }
  voice::DiphoneUnitRecord unit(size_t i) const {
    voice::DiphoneUnitRecord r;
    std::memcpy(&r, good.data() + unitAt(i), sizeof r);
    return r;
  }
  // firstMark counts from the start of the mark table that all units share, while mark counts from
  // the start of the unit.
  uint64_t markAt(size_t unitIndex, size_t mark) const {
    return header.marksOffset +
           (unit(unitIndex).firstMark + mark) * sizeof(voice::DiphoneMarkRecord);
  }

  const Mbrola* m = nullptr;
  std::vector<unsigned char> good;
  voice::DiphoneFileHeader header{};
  TempFolder folder;
};

TEST_F(DiphoneDatabaseTest, MalformedFilesAreRefusedWithWhatIsWrong) {
  using Unit = voice::DiphoneUnitRecord;
  using Mark = voice::DiphoneMarkRecord;
  using Header = voice::DiphoneFileHeader;
  // Units 3 and 4 are pau-o and pau-u.
  ASSERT_EQ(unit(3).left, 0);
  ASSERT_EQ(unit(3).right, 3);
  // Taken from the good file, so the case of the last mark and its expected message use the same
  // number.
  const uint32_t marks = unit(3).markCount;
  struct Case {
    const char* name;
    std::function<void(std::vector<unsigned char>&)> corrupt;
    // A part of the message, searched for anywhere after the database's path.
    std::string says;
  };
  // Each case damages one thing in a fresh copy of the good file, so the message can be tied to
  // that fault.
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); },
       "is not a diphone database (not a regular, non-empty file)"},
      {"shorter than its header", [](auto& b) { b.resize(40); }, "shorter than its header"},
      {"truncated in its samples", [](auto& b) { b.resize(b.size() / 2); },
       "a table lies outside the file (truncated?)"},
      {"truncated in its units", [&](auto& b) { b.resize(unitAt(10)); },
       "a table lies outside the file (truncated?)"},
      {"wrong magic", [](auto& b) { b[3] = 'X'; }, "wrong magic (not made by group2voice)"},
      {"wrong version", [](auto& b) { edit<Header>(b, 0, [](Header& h) { h.version = 2; }); },
       "version 2, this engine reads version 1; rebuild it"},
      {"rate out of range", [](auto& b) { edit<Header>(b, 0, [](Header& h) { h.rate = 100; }); },
       "rate, phone count or unit count out of range"},
      {"a phone name without its end",
       [&](auto& b) {
         // Fills all bytes of the second name, so that no terminating zero is left in it.
         std::memset(b.data() + header.phonesOffset + voice::kDiphoneNameBytes, 'x',
                     voice::kDiphoneNameBytes);
       },
       "phone name 1 is empty or not terminated"},
      {"a unit naming a phone outside the phone table",
       [&](auto& b) {
         // Phones are numbered from 0, so the count itself is the first number past the table.
         edit<Unit>(b, unitAt(3), [&](Unit& u) { u.right = uint16_t(header.phoneCount); });
       },
       "unit 3 names a phone past the phone table"},
      {"a unit's samples outside the sample table",
       [&](auto& b) {
         // The first sample still lies in the table, but the unit runs past its end. The next case
         // does the same with the marks.
         edit<Unit>(b, unitAt(3), [&](Unit& u) { u.firstSample = header.sampleCount - 10; });
       },
       "unit 3 has marks or samples outside their tables"},
      {"a unit's marks outside the mark table",
       [&](auto& b) {
         edit<Unit>(b, unitAt(3), [&](Unit& u) { u.firstMark = uint32_t(header.markCount - 1); });
       },
       "unit 3 has marks or samples outside their tables"},
      {"a boundary past the unit's marks",
       [&](auto& b) { edit<Unit>(b, unitAt(3), [&](Unit& u) { u.boundaryMark = u.markCount; }); },
       "unit 3 has marks or samples outside their tables"},
      {"marks out of order",
       [&](auto& b) { edit<Mark>(b, markAt(3, 2), [](Mark& k) { k.position -= 100; }); },
       "unit 3: pitch mark 2 is out of order or out of range"},
      {"a mark past the unit's samples",
       [&](auto& b) {
         edit<Mark>(b, markAt(3, marks - 1), [](Mark& k) { k.position = 2 * kFixtureHalf; });
       },
       "unit 3: pitch mark " + std::to_string(marks - 1) + " is out of order or out of range"},
      {"a mark neither voiced nor not",
       [&](auto& b) { edit<Mark>(b, markAt(3, 1), [](Mark& k) { k.voiced = 7; }); },
       "unit 3: pitch mark 1 is out of order or out of range"},
      {"a unit twice", [&](auto& b) { edit<Unit>(b, unitAt(4), [](Unit& u) { u.right = 3; }); },
       "unit 4 (pau-o) appears twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> bytes = good;
    c.corrupt(bytes);
    std::string voice =
        writeVoiceFolder(folder.path(), "broken", fixtureVoiceText("broken", "broken.dph"), &bytes);
    const std::string database = folder.path() + "/broken/broken.dph";
    EXPECT_EQ(m->init(voice.data()), MBR_ERROR_NOT_A_VOICE);
    EXPECT_EQ(m->lastError(), MBR_ERROR_NOT_A_VOICE);
    const std::string text = m->errorText();
    // Position 0 means that the message begins with the path of the database.
    EXPECT_EQ(text.find(database), 0u) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(m->put("a 100\n"), MBR_ERROR_NO_VOICE);
  }
  // The same file whole is a voice.
  std::string voice =
      writeVoiceFolder(folder.path(), "broken", fixtureVoiceText("broken", "broken.dph"), &good);
  // The same folder and voice text open once the bytes are whole, so the refusals came from the
  // damage and left nothing behind.
  EXPECT_EQ(m->init(voice.data()), 0) << m->errorText();
}

TEST_F(DiphoneDatabaseTest, AMissingDatabaseSaysWhatToInstall) {
  // With nullptr only the voice file is written, and the database it names does not exist.
  std::string voice =
      writeVoiceFolder(folder.path(), "lost", fixtureVoiceText("lost", "lost.dph"), nullptr);
  EXPECT_EQ(m->init(voice.data()), MBR_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(m->lastError(), MBR_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(m->errorText(), "voice lost needs its diphone database " + folder.path() +
                                "/lost/lost.dph, which is missing: it is made at build time from a "
                                "Debian diphone package (see the voice's README); install it "
                                "(scripts/install-deps) and rebuild");
}

TEST_F(DiphoneDatabaseTest, VoicesTheDatabaseDoesNotCoverAreRefused) {
  struct Case {
    const char* name;
    std::string voiceText;
    // Left and right phones of the units that are left out when the case's database is built.
    std::set<std::pair<std::string, std::string>> missing;
    std::string says;
  };
  const std::string voiceText = fixtureVoiceText("partial", "partial.dph");
  // Starts from the units the fixture lacks anyway and adds those of one phone with each phone of
  // the fixture, the phone being on the left or on the right.
  auto withoutUnitsOf = [](const std::string& phone, bool asLeft) {
    std::set<std::pair<std::string, std::string>> missing = kFixtureMissing;
    for (const FixturePhone& p : kFixturePhones)
      missing.insert(asLeft ? std::make_pair(phone, std::string(p.unit))
                            : std::make_pair(std::string(p.unit), phone));
    return missing;
  };
  std::string unknownUnit = voiceText;
  // 9 is the length of "unit = s\n". If the fixture's text no longer held that line, find would
  // give npos and replace would throw.
  unknownUnit.replace(unknownUnit.find("unit = s\n"), 9, "unit = zz\n");
  // Inserts the key before the first phoneme section, so it belongs to the section in front of it.
  auto withKey = [&voiceText](const std::string& key) {
    std::string text = voiceText;
    return text.insert(text.find("\n[phoneme"), "\n" + key);
  };
  std::string otherRate = voiceText;
  otherRate.replace(otherRate.find("rate = 16000"), 12, "rate = 22050");
  // Messages name the phoneme where the voice has one and the unit's phone where the database is
  // meant. The phoneme j, for one, is played with the phone y.
  const Case cases[] = {
      {"a phoneme's unit is not in the database", unknownUnit, kFixtureMissing,
       "phoneme 's': the database has no phone 'zz'"},
      {"no unit from the pause to itself",
       voiceText,
       {{"pau", "pau"}},
       "the database has no unit from silence 'pau' to itself"},
      {"no unit starting with a phone", voiceText, withoutUnitsOf("s", true),
       "phoneme 's': the database has no unit starting with 's'"},
      {"no unit ending with a phone", voiceText, withoutUnitsOf("y", false),
       "phoneme 'j': the database has no unit ending with 'y'"},
      {"a replacement unit that is missing", withKey("replace_unit = a m o s"), kFixtureMissing,
       "replace_unit: the database has no unit o-s"},
      {"a replacement of an unknown phone", withKey("replace_unit = a zz a m"), kFixtureMissing,
       "replace_unit: the database has no phone 'zz'"},
      {"another rate", otherRate, kFixtureMissing,
       "the diphone database's rate differs from the voice's rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> bytes;
    std::string error;
    // The database is well formed and merely incomplete, so init gets past the checks of the file
    // and fails on the match between voice and database.
    ASSERT_TRUE(voice::encodeDiphoneDatabase(kFixtureRate, fixtureUnits(c.missing), bytes, error))
        << error;
    std::string voice = writeVoiceFolder(folder.path(), "partial", c.voiceText, &bytes);
    EXPECT_EQ(m->init(voice.data()), MBR_ERROR_NOT_A_VOICE);
    EXPECT_EQ(m->errorText(),
              "voice partial does not fit " + folder.path() + "/partial/partial.dph: " + c.says);
  }
}

// Makes names such as Methods/ContractTest.VersionText/formant_fr3, so a filter can pick one
// voice.
INSTANTIATE_TEST_SUITE_P(Methods, ContractTest, ::testing::ValuesIn(kVoices),
                         [](const ::testing::TestParamInfo<VoiceUnderTest>& p) {
                           return std::string(p.param.label);
                         });

}  // namespace
}  // namespace voicetest
