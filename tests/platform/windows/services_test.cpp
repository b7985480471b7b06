// The Windows services that need no desktop: the library loader, the component services, the
// work files' rules (plain files only, no sharing while open), stdio reading, the sound device's
// choice, under wine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/component_services.h"
#include "platform/dynamic_library.h"
#include "platform/sound_player.h"
#include "platform/stdio_file.h"
#include "platform/work_file.h"

namespace {

// A folder of the test's own, made current for the test and removed after it.
class InFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    folder_ = std::string(temp) + "kavel-services-" + std::to_string(GetCurrentProcessId()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr));
    ASSERT_TRUE(SetCurrentDirectoryA(folder_.c_str()));
  }
  void TearDown() override {
    SetCurrentDirectoryA("..");
    for (const char* name : {"plain", "folder\\inner", "folder", "~temp"}) {
      DeleteFileA((folder_ + "\\" + name).c_str());
      RemoveDirectoryA((folder_ + "\\" + name).c_str());
    }
    RemoveDirectoryA(folder_.c_str());
  }

  static void write(const char* name, const std::string& bytes) {
    std::FILE* file = std::fopen(name, "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }

  static std::string read(const char* name) {
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr) return "<absent>";
    std::string bytes;
    for (int c; (c = std::fgetc(file)) != EOF;) bytes += static_cast<char>(c);
    std::fclose(file);
    return bytes;
  }

  std::string folder_;
};

TEST(DynamicLibrary, LoadsBySystemNameAndResolvesOnlyWhatIsExported) {
  EXPECT_EQ(platform::sharedLibraryFile("mbrola"), "mbrola.dll");
  platform::LibraryHandle kernel = platform::loadLibrary("kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  EXPECT_NE(platform::findSymbol(kernel, "GetTickCount"), nullptr);
  EXPECT_EQ(platform::findSymbol(kernel, "kavel_no_such_symbol"), nullptr);
  EXPECT_NE(platform::libraryPath(kernel).find("kernel32"), std::string::npos)
      << platform::libraryPath(kernel);
  platform::freeLibrary(kernel);
}

TEST(DynamicLibrary, MissingLibraryGivesTheSystemsReason) {
  EXPECT_EQ(platform::loadLibrary("kavel-no-such-library.dll"), nullptr);
  EXPECT_STRNE(platform::lastLoadError(), "");
}

TEST(ComponentServices, InitialiseOnThisThreadAndFailOnRequest) {
  EXPECT_GE(platform::initComponentServices(), 0);
  platform::uninitComponentServices();
  platform::failComponentServicesForTesting(true);
  EXPECT_LT(platform::initComponentServices(), 0);
  platform::failComponentServicesForTesting(false);
}

TEST_F(InFolder, WorkFileIsCreatedEmptiedOnlyWhenAskedAndWrittenAsBytes) {
  int fd = platform::openWorkFile("plain", false);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(_write(fd, "a\nb\n", 4), 4);
  _close(fd);
  EXPECT_EQ(read("plain"), "a\nb\n");  // no CR added: the files are the same on both platforms

  fd = platform::openWorkFile("plain", false);
  ASSERT_GE(fd, 0);
  _close(fd);
  EXPECT_EQ(read("plain"), "a\nb\n");

  fd = platform::openWorkFile("plain", true);
  ASSERT_GE(fd, 0);
  _close(fd);
  EXPECT_EQ(read("plain"), "");
}

TEST_F(InFolder, WorkFileIsNotSharedWhileOpen) {
  write("plain", "x");
  const int fd = platform::openWorkFileForReading("plain");
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(platform::openWorkFile("plain", true), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(std::fopen("plain", "rb"), nullptr);
  _close(fd);
  EXPECT_EQ(read("plain"), "x");  // the refused opening emptied nothing
}

TEST_F(InFolder, FolderIsRefusedAndLeftAlone) {
  ASSERT_TRUE(CreateDirectoryA("folder", nullptr));
  write("folder\\inner", "kept");
  EXPECT_EQ(platform::workFileState("folder"), platform::WorkFileState::kNotRegular);
  errno = 0;
  EXPECT_EQ(platform::openWorkFile("folder", true), -1);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(read("folder\\inner"), "kept");
  EXPECT_STRNE(platform::workFileAdvice(platform::WorkFileState::kNotRegular), "");
}

TEST_F(InFolder, MissingFileIsUsableButCannotBeRead) {
  EXPECT_EQ(platform::workFileState("~temp"), platform::WorkFileState::kUsable);
  errno = 0;
  EXPECT_EQ(platform::openWorkFileForReading("~temp"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(InFolder, StreamsReadBytesAsTheyAre) {
  write("plain", "a\r\nb\n");
  std::FILE* file = platform::openForReading("plain");
  ASSERT_NE(file, nullptr);
  std::string bytes;
  for (int c; (c = platform::readByte(file)) != EOF;) bytes += static_cast<char>(c);
  std::fclose(file);
  EXPECT_EQ(bytes, "a\r\nb\n");
  EXPECT_EQ(platform::openForReading("absent"), nullptr);
}

// The null device plays nothing and at once; the observer still learns that all was played, a
// file that is not a WAV file is not played, and one shorter than its header says plays what it
// holds.
TEST_F(InFolder, NullDevicePlaysAWaveFileAtOnceAndRefusesOthers) {
  std::string wave = "RIFF" + std::string("\x2c\x06\0\0", 4) + "WAVEfmt " +
                     std::string("\x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0", 20) +
                     "data" + std::string("\x08\x06\0\0", 4) + std::string(1544, '\x10');
  write("plain", wave);  // 772 frames at 16000 per second
  write("~temp", "not a sound");
  platform::setSoundDevice("null");
  EXPECT_STREQ(platform::soundDevice(), "null");
  struct Observer : platform::PlaybackObserver {
    void onPlayed(uint64_t played, unsigned rate) override {
      frames = played;
      frameRate = rate;
    }
    bool cutRequested() override { return false; }
    uint64_t frames = 0;
    unsigned frameRate = 0;
  } observer;
  platform::PlaybackOptions options;
  options.observer = &observer;
  EXPECT_EQ(platform::playSound("plain", options), platform::PlaybackResult::kPlayed);
  EXPECT_EQ(observer.frames, 772u);
  EXPECT_EQ(observer.frameRate, 16000u);
  EXPECT_EQ(platform::playSound("~temp", options), platform::PlaybackResult::kNotPlayed);
  EXPECT_EQ(platform::playSound("absent.wav", options), platform::PlaybackResult::kNotPlayed);
  // A file cut short after its header claimed more: what it holds is played.
  write("~temp", wave.substr(0, 44 + 1000));
  EXPECT_EQ(platform::playSound("~temp", options), platform::PlaybackResult::kPlayed);
  EXPECT_EQ(observer.frames, 500u);
  platform::setSoundDevice("default");
}

}  // namespace
