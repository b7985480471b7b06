// The C interface's contract, seen from a caller of the loaded library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

#include "mbrola_binding.h"

namespace voicetest {
namespace {

constexpr int kRate = 16000;

class ContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m = Mbrola::get();
    ASSERT_NE(m, nullptr) << "cannot load " KAVEL_BIN_DIR "/libmbrola.so";
    std::string name = "fr3";
    ASSERT_EQ(m->init(name.data()), 0) << m->errorText();
    m->resetError();
  }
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
  int expectSamples;  // kRead: samples available now
};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
};

TEST_F(ContractTest, WriteFlushReadSequences) {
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
      {"pitch points in parentheses",
       {{Step::kWrite, "a 100 (0,120) (100,100)\n_ 10\n", 0}, {Step::kRead, "", 1760}}},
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
    m->reset();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.kind) {
        case Step::kWrite:
          EXPECT_EQ(m->put(s.text), int(s.text.size())) << m->errorText();
          break;
        case Step::kFlush:
          EXPECT_EQ(m->flush(), 1);
          break;
        case Step::kReset:
          EXPECT_EQ(m->reset(), 1);
          break;
        case Step::kRead:
          EXPECT_EQ(int(m->drain().size()), s.expectSamples);
          break;
      }
    }
  }
  EXPECT_EQ(m->lastError(), 0) << m->errorText();
}

TEST_F(ContractTest, ReadGivesAtMostCountAndGoesOn) {
  m->put("a 100\n_ 100\n");
  int16_t buffer[1000];
  int total = 0;
  for (int n; (n = m->readtype(buffer, 1000, MBR_AUDIO_LIN16)) > 0;) {
    EXPECT_LE(n, 1000);
    total += n;
  }
  EXPECT_EQ(total, 3200);
  EXPECT_EQ(m->readtype(nullptr, 10, 0), MBR_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(m->readtype(buffer, 10, 4), MBR_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(m->readtype(buffer, -1, 0), MBR_ERROR_BAD_ARGUMENT);
  m->put("a 10\n_ 10\n");  // an error does not stick
  EXPECT_EQ(int(m->drain().size()), 320);
}

TEST_F(ContractTest, LineErrorsNameTheLineAndKeepTheRest) {
  struct Case {
    std::string text;
    int result;
    std::string message;
    int samples;  // of the whole text after a flush
  };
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
      {longLine + "\na 50\n", MBR_ERROR_LINE_TOO_LONG, "", 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    m->reset();
    m->flush();
    m->resetError();
    EXPECT_EQ(m->put(c.text), c.result);
    EXPECT_EQ(m->lastError(), c.result);
    if (!c.message.empty()) {
      EXPECT_EQ(m->errorText(), c.message);
    }
    m->flush();
    EXPECT_EQ(int(m->drain().size()), c.samples);
  }
  const std::string text = m->errorText();
  EXPECT_EQ(text.rfind("line 1: longer than 16384 bytes, dropped: \"xxx", 0), 0u) << text;
}

TEST_F(ContractTest, UnknownSymbolsAreSilentWithoutErrorWhenAsked) {
  m->setNoError(1);
  EXPECT_EQ(m->getNoError(), 1);
  EXPECT_EQ(m->put("xyz 100\n"), 8);
  EXPECT_EQ(m->lastError(), 0);
  m->flush();
  const auto samples = m->drain();
  ASSERT_EQ(samples.size(), 1600u);
  // Silence: the voice's faint noise floor, far below 0.2 % of full scale.
  for (int16_t s : samples) ASSERT_LE(std::abs(s), 64);
}

TEST_F(ContractTest, CloseAndInitAgain) {
  m->put("a 100\n");
  m->close();
  EXPECT_EQ(m->put("a 100\n"), MBR_ERROR_NO_VOICE);
  EXPECT_EQ(m->lastError(), MBR_ERROR_NO_VOICE);
  std::string name = "fr3";
  ASSERT_EQ(m->init(name.data()), 0);
  EXPECT_EQ(int(m->speak("a 100\n").size()), 1600);
}

TEST_F(ContractTest, EveryEntryIsSafeAfterAFailedInit) {
  struct Init {
    std::string name;
    int code;
  };
  const std::string garbage = ::testing::TempDir() + "/garbage.voice";
  std::ofstream(garbage) << "\x7f"
                            "ELF not a voice\n";
  const Init inits[] = {{"nosuchvoice", MBR_ERROR_FILE_NOT_FOUND},
                        {"../fr3", MBR_ERROR_FILE_NOT_FOUND},
                        {"", MBR_ERROR_FILE_NOT_FOUND},
                        {garbage, MBR_ERROR_NOT_A_VOICE}};
  for (Init init : inits) {
    SCOPED_TRACE(init.name);
    EXPECT_EQ(m->init(init.name.data()), init.code);
    EXPECT_EQ(m->lastError(), init.code);
    int16_t buffer[16];
    char text[64];
    EXPECT_EQ(m->put("a 100\n"), MBR_ERROR_NO_VOICE);
    EXPECT_EQ(m->flush(), 0);
    EXPECT_EQ(m->readtype(buffer, 16, 0), MBR_ERROR_NO_VOICE);
    EXPECT_EQ(m->read(buffer, 16), MBR_ERROR_NO_VOICE);
    EXPECT_EQ(m->reset(), 0);
    EXPECT_LT(m->getDatabaseInfo(text, sizeof text, 0), 0);
    EXPECT_LT(m->getDatabaseInfo(nullptr, 0, 0), 0);
    m->setFreq(8000);
    EXPECT_EQ(m->getFreq(), 0);
    m->setVolumeRatio(2);
    EXPECT_EQ(m->lastError(), MBR_ERROR_NO_VOICE);
    m->setParser(nullptr);
    EXPECT_GT(m->getVersion(text, sizeof text), 0);
    m->close();
    m->close();
  }
  std::remove(garbage.c_str());
}

TEST_F(ContractTest, VoiceByPathAndNotAVoice) {
  std::string dir = std::string(KAVEL_SOURCE_DIR) + "/voice/voices/fr3";
  std::string file = dir + "/fr3.voice";
  EXPECT_EQ(m->init(dir.data()), 0) << m->errorText();
  EXPECT_EQ(m->init(file.data()), 0) << m->errorText();
  std::string text = ::testing::TempDir() + "/text.voice";
  std::ofstream(text) << "# a comment\nhello\n";
  EXPECT_EQ(m->init(text.data()), MBR_ERROR_NOT_A_VOICE);
  EXPECT_EQ(m->errorText(),
            text + " is not a valid voice file: line 2: a voice file starts with [voice]");
  std::remove(text.c_str());
}

TEST_F(ContractTest, DatabaseInfo) {
  const char* expected[] = {"fr3", "fr", "male", "16000"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m->getDatabaseInfo(nullptr, 0, i), int(std::strlen(expected[i])) + 1);
    char text[64];
    EXPECT_EQ(m->getDatabaseInfo(text, sizeof text, i), int(std::strlen(expected[i])));
    EXPECT_STREQ(text, expected[i]);
  }
  char text[512];
  ASSERT_GT(m->getDatabaseInfo(text, sizeof text, 4), 0);
  EXPECT_STREQ(text, "i e E a O o u y 2 9 @ e~ a~ o~ 9~ j w H l R m n N p t k b d g f s S v z Z _");
  char small[3];
  EXPECT_EQ(m->getDatabaseInfo(small, sizeof small, 0), 2);
  EXPECT_STREQ(small, "fr");
  EXPECT_LT(m->getDatabaseInfo(text, sizeof text, 6), 0);
  EXPECT_LT(m->getDatabaseInfo(text, sizeof text, -1), 0);
}

TEST_F(ContractTest, ErrorTextIsTruncatedAndTerminated) {
  m->put("a x\n");
  const int need = m->lastErrorStr(nullptr, 0);
  EXPECT_EQ(need, int(m->errorText().size()) + 1);
  char small[6];
  std::memset(small, '?', sizeof small);
  EXPECT_EQ(m->lastErrorStr(small, sizeof small), 5);
  EXPECT_STREQ(small, "line ");
  m->resetError();
  EXPECT_EQ(m->lastError(), 0);
  EXPECT_EQ(m->errorText(), "");
}

// Sample i of a buffer in one of the output formats, as a 16-bit value.
int decoded(const uint8_t* bytes, size_t i, int type) {
  switch (type) {
    case MBR_AUDIO_LIN16: {
      int16_t v;
      std::memcpy(&v, bytes + 2 * i, 2);
      return v;
    }
    case MBR_AUDIO_LIN8:
      return (int(bytes[i]) - 128) * 256;
    case MBR_AUDIO_ULAW: {
      const uint8_t u = uint8_t(~bytes[i]);
      const int t = ((((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4)) - 0x84;
      return u & 0x80 ? -t : t;
    }
    default: {  // A-law
      const uint8_t a = bytes[i] ^ 0x55;
      const int segment = (a & 0x70) >> 4;
      int t = (a & 0x0F) << 4;
      t += segment == 0 ? 8 : 0x108;
      if (segment > 1) t <<= segment - 1;
      return a & 0x80 ? t : -t;
    }
  }
}

TEST_F(ContractTest, AudioTypes) {
  struct Case {
    int type;
    size_t bytes;
    int quiet;  // the largest value a silence may decode to: 0.2 % of full scale, or one step
  };
  const Case cases[] = {{MBR_AUDIO_LIN16, 2, 64},
                        {MBR_AUDIO_LIN8, 1, 256},
                        {MBR_AUDIO_ULAW, 1, 64},
                        {MBR_AUDIO_ALAW, 1, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    m->reset();
    m->put("_ 10\na 20\n_ 10\n");
    std::vector<uint8_t> bytes(4096 * 2, 0x5A);
    const int n = m->readtype(bytes.data(), 4096, c.type);
    EXPECT_EQ(n, 640);
    EXPECT_EQ(bytes[size_t(n) * c.bytes], 0x5A) << "wrote past the count";
    // The leading silence holds the voice's noise floor, a few steps of 16 bits: each format's
    // code for silence or its nearest neighbours.
    for (size_t i = 0; i < 160; ++i) {
      ASSERT_LE(std::abs(decoded(bytes.data(), i, c.type)), c.quiet);
    }
    bool sound = false;
    for (size_t i = 160; i < 480; ++i) sound |= std::abs(decoded(bytes.data(), i, c.type)) > 1000;
    EXPECT_TRUE(sound);
  }
}

TEST_F(ContractTest, OutputRatesScaleTheLength) {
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
  m->setFreq(100);
  EXPECT_EQ(m->lastError(), MBR_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(m->getFreq(), kRate);
}

TEST_F(ContractTest, VolumeScalesAndClipsWithoutWrapping) {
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
      ASSERT_EQ(normal[i] > 0, loud[i] > 0) << "sample " << i << " wrapped";
      ASSERT_GE(std::abs(loud[i]), std::abs(normal[i]));
    }
  }
  EXPECT_NEAR(std::sqrt(e2 / e1), 0.5, 0.01);
  m->setVolumeRatio(-1.0f);
  EXPECT_EQ(m->lastError(), MBR_ERROR_BAD_ARGUMENT);
  EXPECT_FLOAT_EQ(m->getVolumeRatio(), 16.0f);
}

TEST_F(ContractTest, RenamesAndClones) {
  m->close();
  std::string name = "fr3", renames = "a X", clones = "i Y";
  ASSERT_EQ(m->initRename(name.data(), renames.data(), clones.data()), 0) << m->errorText();
  EXPECT_EQ(m->put("X 10\nY 10\ni 10\n"), 15);
  EXPECT_EQ(m->put("a 10\n"), MBR_ERROR_UNKNOWN_PHONEME);
  m->flush();
  EXPECT_EQ(int(m->drain().size()), 640);
  std::string odd = "a";
  EXPECT_EQ(m->initRename(name.data(), odd.data(), nullptr), MBR_ERROR_BAD_RENAME);
  std::string unknown = "qq X";
  EXPECT_EQ(m->initRename(name.data(), nullptr, unknown.data()), MBR_ERROR_BAD_RENAME);
  EXPECT_EQ(m->errorText(), "clone of 'qq': the voice has no such phoneme");
  EXPECT_EQ(m->initRename(name.data(), nullptr, nullptr), 0);
}

TEST_F(ContractTest, AliasesOfTheVoice) {
  // A plays a; J plays n then j, sharing the duration.
  auto fresh = [&](const char* text) {
    m->reset();
    return m->speak(text);
  };
  EXPECT_EQ(fresh("A 100\n"), fresh("a 100\n"));
  EXPECT_EQ(fresh("J 100\n"), fresh("n 50\nj 50\n"));
}

// A parser that builds its phones inside the callback, as a real one would.
struct PhoneMaker {
  const Mbrola* m;
  int made = 0;
  static Phone* nextPhone(void* self) {
    auto* maker = static_cast<PhoneMaker*>(self);
    if (maker->made == 2) return nullptr;
    std::string name = maker->made++ == 0 ? "i" : "_";
    Phone* phone = maker->m->initPhone(name.data(), 50);
    maker->m->appendf0Phone(phone, 50, 140);
    return maker->m->lastError() == 0 ? phone : nullptr;
  }
};

struct PhoneQueue {
  std::vector<Phone*> phones;
  size_t next = 0;
  static Phone* nextPhone(void* self) {
    auto* q = static_cast<PhoneQueue*>(self);
    return q->next < q->phones.size() ? q->phones[q->next++] : nullptr;
  }
};

TEST_F(ContractTest, PhoneObjectsThroughAParser) {
  std::string a = "a", flush = "#";
  Phone* p = m->initPhone(a.data(), 100);
  ASSERT_NE(p, nullptr);
  m->appendf0Phone(p, 0, 150);
  m->appendf0Phone(p, 100, 150);
  Phone* scratch = m->initPhone(a.data(), 50);
  m->appendf0Phone(scratch, 50, 300);
  m->resetPhone(scratch);
  PhoneQueue queue{{p, scratch, m->initPhone(flush.data(), 0)}};
  PhoneParser parser{&PhoneQueue::nextPhone, &queue};
  m->setParser(&parser);
  EXPECT_EQ(int(m->drain().size()), 2400);
  PhoneMaker maker{m};
  PhoneParser making{&PhoneMaker::nextPhone, &maker};
  m->setParser(&making);
  EXPECT_EQ(int(m->drain().size()), 1600);
  m->setParser(nullptr);
  EXPECT_EQ(m->lastError(), 0) << m->errorText();
  EXPECT_EQ(m->initPhone(nullptr, 10), nullptr);
  EXPECT_EQ(m->lastError(), MBR_ERROR_BAD_ARGUMENT);
  m->resetError();
  EXPECT_EQ(m->initPhone(a.data(), -1), nullptr);
  EXPECT_EQ(m->lastError(), MBR_ERROR_BAD_ARGUMENT);
  m->resetError();
  m->appendf0Phone(nullptr, 0, 100);
  EXPECT_EQ(m->lastError(), MBR_ERROR_BAD_ARGUMENT);
}

TEST_F(ContractTest, ManyQueuedPhonemesAskForADrainThenRefuse) {
  std::string block;
  for (int i = 0; i < 1024; ++i) block += "a 1\n";
  int zeroAt = -1, refusedAt = -1;
  for (int i = 0; i < 70 && refusedAt < 0; ++i) {
    const int r = m->put(block);
    if (r == 0 && zeroAt < 0) zeroAt = i;
    if (r < 0) refusedAt = i;
  }
  EXPECT_EQ(zeroAt, 3);  // 4096 phonemes wait
  EXPECT_EQ(refusedAt, 64);
  EXPECT_EQ(m->lastError(), MBR_ERROR_QUEUE_FULL);
  m->reset();
  EXPECT_EQ(m->put("a 10\n"), 5);
}

TEST_F(ContractTest, TheSameFileGivesTheSameSamples) {
  // As a caller drives it: flush, lines, drain, flush; twice.
  auto file = [&] {
    m->flush();
    for (const char* line : {"b 80\n", "o 150\n", "Z 90\n", "u 200\n", "R 80\n", "_ 200\n"}) {
      m->put(line);
    }
    auto samples = m->drain();
    m->flush();
    return samples;
  };
  const auto first = file();
  ASSERT_EQ(first.size(), 12800u);
  const auto second = file();
  ASSERT_EQ(second.size(), first.size());
  size_t firstDifference = 0;
  while (firstDifference < first.size() && first[firstDifference] == second[firstDifference]) {
    ++firstDifference;
  }
  EXPECT_EQ(firstDifference, first.size())
      << "the second run differs from sample " << firstDifference;
}

TEST_F(ContractTest, DrainingBetweenLinesChangesNothing) {
  // Sparse pitch points, a cluster without any, no final silence.
  const std::vector<std::string> lines = {"a 150 0 100\n",   "s 80\n",  "t 60\n",
                                          "R 70\n",          "a 150\n", "l 60\n",
                                          "o 200 100 180\n", "m 80\n",  "a 90 50 120\n"};
  m->reset();
  std::string all;
  for (const std::string& line : lines) all += line;
  const auto atOnce = m->speak(all);
  m->reset();
  std::vector<int16_t> lineByLine;
  for (const std::string& line : lines) {
    m->put(line);
    const auto some = m->drain();
    lineByLine.insert(lineByLine.end(), some.begin(), some.end());
  }
  m->flush();
  const auto rest = m->drain();
  lineByLine.insert(lineByLine.end(), rest.begin(), rest.end());
  EXPECT_EQ(lineByLine, atOnce);
}

TEST_F(ContractTest, VersionText) {
  char text[128];
  EXPECT_GT(m->getVersion(text, sizeof text), 0);
  EXPECT_EQ(m->getVersion(nullptr, 0), int(std::strlen(text)) + 1);
}

}  // namespace
}  // namespace voicetest
