// The speech binding on Windows with the real mbrola.dll beside the program, under wine: the
// library loaded by its Windows name with all its entries, the two refusals, and a phoneme file
// spoken into a WAV file whose header matches its samples, in a folder of the test's own.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sound_player.h"
#include "speech/mbrola_library.h"

namespace {

std::string readFile(const char* name) {
  std::FILE* file = std::fopen(name, "rb");
  if (file == nullptr) return {};
  std::string bytes;
  char block[4096];
  for (size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;) bytes.append(block, got);
  std::fclose(file);
  return bytes;
}

uint32_t littleEndian(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

bool exists(const char* name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }

TEST(Binding, LoadsMbrolaDllWithAllItsEntries) {
  MbrolaLibrary library("mbrola.dll");
  EXPECT_EQ(library.errorCode(), MbrolaLibrary::kErrorNone) << library.startupReport();
  EXPECT_STREQ(library.lastErrorText(), "");
  EXPECT_STREQ(mbrolaLibrary.lastErrorText(), "");  // the process-wide one, by the same name
}

TEST(Binding, RefusesAMissingLibraryAndOneWithoutTheEntries) {
  MbrolaLibrary missing("kavel-no-such-library.dll");
  EXPECT_EQ(missing.errorCode(), MbrolaLibrary::kErrorNotFound);
  EXPECT_STREQ(missing.lastErrorText(), "Mbrola Library not found");
  MbrolaLibrary other("kernel32.dll");
  EXPECT_EQ(other.errorCode(), MbrolaLibrary::kErrorNotValid);
  EXPECT_STREQ(other.lastErrorText(), "Not a valid DLL");
  EXPECT_NE(other.startupReport().find("init_MBR"), std::string::npos) << other.startupReport();
}

class InFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    GetCurrentDirectoryA(sizeof previous_, previous_);
    folder_ = std::string(temp) + "kavel-speech-" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr));
    ASSERT_TRUE(SetCurrentDirectoryA(folder_.c_str()));
  }
  void TearDown() override {
    for (const char* name : {"tts.pho", "out.wav", "~temp", "~temp.wav"}) DeleteFileA(name);
    SetCurrentDirectoryA(previous_);
    RemoveDirectoryA(folder_.c_str());
  }
  std::string folder_;
  char previous_[MAX_PATH] = {};
};

TEST_F(InFolder, SpeaksAPhonemeFileIntoAWaveFileAndPlaysIt) {
  ASSERT_TRUE(mbrolaLibrary.usable()) << mbrolaLibrary.startupReport();
  ASSERT_GE(mbrolaLibrary.initDatabase("fr3"), 0) << mbrolaLibrary.startupReport();
  std::FILE* phonemes = std::fopen("tts.pho", "wb");
  ASSERT_NE(phonemes, nullptr);
  std::fputs("_ 50\r\na 120\r\nl 80\r\no 150\r\n_ 90\r\n",
             phonemes);  // CRLF, as Windows editors write
  std::fclose(phonemes);

  mbrolaLibrary.synthesize("tts.pho", "out.wav");
  const std::string wave = readFile("out.wav");
  ASSERT_GT(wave.size(), 44u);
  EXPECT_EQ(wave.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(wave.compare(8, 8, "WAVEfmt "), 0);
  EXPECT_EQ(littleEndian(wave, 4), wave.size() - 8);
  EXPECT_EQ(littleEndian(wave, 24), 16000u);
  EXPECT_EQ(littleEndian(wave, 40), wave.size() - 44);
  // About the 490 ms the file asks for, at 16000 samples of 2 bytes a second.
  EXPECT_GT(wave.size() - 44, 2u * 16000 * 300 / 1000);
  EXPECT_LT(wave.size() - 44, 2u * 16000 * 800 / 1000);
  EXPECT_FALSE(exists("~temp"));

  platform::setSoundDevice("null");
  EXPECT_EQ(mbrolaLibrary.speak("tts.pho"), 1);
  EXPECT_FALSE(exists("~temp.wav"));
  EXPECT_FALSE(exists("~temp"));
  platform::setSoundDevice("default");
}

}  // namespace
