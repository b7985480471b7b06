/*
 * Checks MbrolaLibrary::writeWave, which wraps a file of raw samples in a 44-byte header, mostly
 * by comparing whole files byte for byte. The error tests check three things together: the return
 * value, the exact line on standard error, and that no WAV file, or nothing outside it, was left
 * or changed. A raw file that is absent or too large gives -1, while trouble with the WAV file
 * itself gives kWaveNotWritten.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "speech/mbrola_library.h"
#include "speech_test_support.h"

namespace {

class WaveWriter : public testing::Test {
 protected:
  WorkingFolder folder_;
  // The writer uses no entry, so a binding without a library serves.
  MbrolaLibrary library_{fixturePath("libkavel-no-such-synthesizer.so").c_str()};
};

std::string patternBytes(size_t count) {
  std::string bytes;
  // 37 is odd, so 256 positions in a row give all 256 byte values, zero and the line ends among
  // them; a copy that treated the bytes as text would be noticed.
  for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  return bytes;
}

TEST_F(WaveWriter, WrapsTheRawBytesUnchangedAfterTheHeader) {
  struct Case {
    size_t rawBytes;
    // The expected return value is the size of the last write. 600 bytes go out as 256 + 256 + 88,
    // so 88 is returned; 512 gives 256, with no empty write at the end. With no samples the result
    // is 4, the width of the header's last field.
    int lastWrite;
  };
  for (const Case& c : std::vector<Case>{{0, 4}, {1, 1}, {600, 88}, {512, 256}, {256, 256}}) {
    SCOPED_TRACE(c.rawBytes);
    const std::string raw = patternBytes(c.rawBytes);
    writeFile("raw", raw);
    writeFile("out.wav", std::string(2000, 'z'));  // an earlier, longer file is replaced
    EXPECT_EQ(library_.writeWave("out.wav", "raw", 16, 16000), c.lastWrite);
    EXPECT_EQ(readFile("out.wav"), waveHeader(static_cast<uint32_t>(c.rawBytes)) + raw);
    EXPECT_EQ(readFile("raw"), raw) << "the raw file is left as it was";
  }
}

TEST_F(WaveWriter, SixHundredBytesGiveTheDocumentedSizes) {
  writeFile("raw", patternBytes(600));
  library_.writeWave("out.wav", "raw", 16, 16000);
  const std::string wave = readFile("out.wav");
  ASSERT_EQ(wave.size(), 644u);
  // The explicit length is needed because the literal holds zero bytes, at which a plain
  // conversion to std::string would stop.
  EXPECT_EQ(wave.substr(4, 4), std::string("\x7C\x02\x00\x00", 4));   // 636
  EXPECT_EQ(wave.substr(40, 4), std::string("\x58\x02\x00\x00", 4));  // 600
}

TEST_F(WaveWriter, OtherSampleSizesAndRatesGoIntoTheHeader) {
  writeFile("raw", "abc");
  library_.writeWave("out.wav", "raw", 8, 8000);
  const std::string wave = readFile("out.wav");
  // Bytes 22 to 35 run from the channel count to the bits per sample. At 8 bits and one channel a
  // frame is 1 byte, so the bytes per second equal the rate, 8000.
  EXPECT_EQ(wave.substr(22, 14),
            std::string("\x01\x00\x40\x1F\x00\x00\x40\x1F\x00\x00\x01\x00\x08\x00", 14));
  // Three bytes is an odd length, and no padding byte follows them.
  EXPECT_EQ(wave.substr(44), "abc");
}

TEST_F(WaveWriter, LibsndfileReadsTheSamplesBack) {
  std::vector<int16_t> samples(300);
  // The values climb by 211 from -30000, and the last two pass 32767 and wrap: i = 298 gives
  // 32878, stored as -32658. The comparison below uses the stored values, so the wrap does no
  // harm.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 211 - 30000);
  writeFile("raw", std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
  library_.writeWave("out.wav", "raw", 16, 16000);
  SF_INFO info{};
  SNDFILE* file = sf_open("out.wav", SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.frames, 300);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::vector<int16_t> back(300);
  EXPECT_EQ(sf_read_short(file, back.data(), 300), 300);
  EXPECT_EQ(back, samples);
  sf_close(file);
}

TEST_F(WaveWriter, MissingRawFileGivesTheBoxMinusOneAndNoWaveFile) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(library_.writeWave("out.wav", "absent", 16, 16000), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Can't open output file\n");
  EXPECT_FALSE(fileExists("out.wav"));
}

TEST_F(WaveWriter, RawFileTooLargeForTheSizeFieldsIsRefused) {
  // The header stores size + 36 in 32 bits, so 4294967259 is the last size that fits. One byte
  // more would wrap that field to 0, 4294967296 would wrap the data size to 0, and 600 bytes
  // beyond that would pass for a file of 600 bytes.
  for (off_t size : {off_t{4294967260}, off_t{4294967296}, off_t{4294967296 + 600}}) {
    SCOPED_TRACE(size);
    const int fd = open("raw", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);  // sparse: costs no disk
    close(fd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(library_.writeWave("out.wav", "raw", 16, 16000), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Can't write \"out.wav\": \"raw\" holds " + std::to_string(size) +
                  " bytes, more than a WAV file can describe (at most 4294967259)\n");
    EXPECT_FALSE(fileExists("out.wav"));
  }
}

TEST_F(WaveWriter, WaveFileIsCreatedWithMode0644) {
  writeFile("raw", "ab");
  // With the mask cleared, the file shows the very mode that was asked for. It is put back before
  // the checks, so a failing ASSERT cannot leave it changed for later tests.
  const mode_t previous = umask(0);
  library_.writeWave("out.wav", "raw", 16, 16000);
  umask(previous);
  struct stat status {};
  ASSERT_EQ(stat("out.wav", &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(WaveWriter, WaveFileThatCannotBeWrittenWholeIsReportedAndLeftOut) {
  writeFile("raw", "ab");
  writeFile("outside.wav", "kept");
  struct Case {
    const char* name;
    // A function returning void, as ASSERT_EQ requires; a failure there leaves the lambda but not
    // the test.
    std::function<void()> prepare;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a folder", [] { ASSERT_EQ(mkdir("out.wav", 0755), 0); },
       "kavel: creating the WAV file \"out.wav\" failed (Is a directory); this sound is not "
       "played (it is a folder; remove it)\n"},
      {"a link to a file", [] { ASSERT_EQ(symlink("outside.wav", "out.wav"), 0); },
       "kavel: creating the WAV file \"out.wav\" failed (Too many levels of symbolic links); this "
       "sound is not played (it is a symbolic link; remove it)\n"},
      {"a dangling link", [] { ASSERT_EQ(symlink("created.wav", "out.wav"), 0); },
       "kavel: creating the WAV file \"out.wav\" failed (Too many levels of symbolic links); this "
       "sound is not played (it is a symbolic link; remove it)\n"},
      {"a pipe", [] { ASSERT_EQ(mkfifo("out.wav", 0644), 0); },
       "kavel: creating the WAV file \"out.wav\" failed (No such device or address); this sound "
       "is not played (check the folder's permissions)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    testing::internal::CaptureStderr();
    EXPECT_EQ(library_.writeWave("out.wav", "raw", 16, 16000), MbrolaLibrary::kWaveNotWritten);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    // Neither link may be followed: the existing target keeps its bytes and the missing one is not
    // created.
    EXPECT_EQ(readFile("outside.wav"), "kept");
    EXPECT_FALSE(fileExists("created.wav"));
    // Of these two calls the one that fits the entry removes it and the other fails without
    // effect, which clears the name for the next case.
    rmdir("out.wav");
    unlink("out.wav");
  }
}

TEST_F(WaveWriter, RawFileShorterThanItsSizeLeavesNoWaveFile) {
  // A kernel attribute file says 4096 bytes but reads as a few: the header would describe a
  // longer sound than the file holds.
  const char* raw = "/sys/devices/system/cpu/online";
  struct stat status {};
  // The test needs a file whose stated size is larger than its contents; where the system has
  // none, it is skipped.
  if (stat(raw, &status) != 0 || status.st_size != 4096) GTEST_SKIP() << "no such file here";
  testing::internal::CaptureStderr();
  EXPECT_EQ(library_.writeWave("out.wav", raw, 16, 16000), MbrolaLibrary::kWaveNotWritten);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kavel: completing the WAV file \"out.wav\" failed (Input/output error); this sound is "
            "not played (check the folder's permissions)\n");
  EXPECT_FALSE(fileExists("out.wav"));
}

}  // namespace
