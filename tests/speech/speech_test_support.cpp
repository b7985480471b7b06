/*
 * Opens the recording library by path to script its answers and read back its call log, and gives
 * a test a scratch current directory with whole-file reads and writes. Expected results are built
 * here too: a WAV file is waveHeader for a byte count followed by numberedSamples, which count on
 * from a given number, so a lost, repeated or misplaced sample shows up in a plain string
 * comparison.
 */
#include "speech_test_support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

std::string fixturePath(const char* fileName) {
  return std::string(KAVEL_SPEECH_FIXTURES) + "/" + fileName;
}

namespace {
template <typename Function>
Function resolve(void* handle, const char* name) {
  // On Linux a null handle means RTLD_DEFAULT to dlsym and would search the whole process, so it
  // is kept away from the call.
  void* address = handle != nullptr ? dlsym(handle, name) : nullptr;
  EXPECT_NE(address, nullptr) << name;
  return reinterpret_cast<Function>(address);
}
}  // namespace

RecordingFixture::RecordingFixture(const std::string& path)
    : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)),
      reset_(resolve<void (*)()>(handle_, "fixture_reset")),
      scriptWrite_(resolve<void (*)(const int*, int)>(handle_, "fixture_script_write")),
      scriptReadtype_(resolve<void (*)(const int*, int)>(handle_, "fixture_script_readtype")),
      samplesPerWrite_(resolve<void (*)(int)>(handle_, "fixture_samples_per_write")),
      samplesPerFlush_(resolve<void (*)(int)>(handle_, "fixture_samples_per_flush")),
      holdUntilFlush_(resolve<void (*)(int)>(handle_, "fixture_hold_until_flush")),
      scriptInit_(resolve<void (*)(int, const char*)>(handle_, "fixture_script_init")),
      callCount_(resolve<int (*)()>(handle_, "fixture_call_count")),
      call_(resolve<const char* (*)(int)>(handle_, "fixture_call")) {
  // No dlsym ran for the null handle, so dlerror still holds the message of the failed dlopen.
  if (handle_ == nullptr) ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
}

RecordingFixture::~RecordingFixture() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::vector<std::string> RecordingFixture::calls() const {
  std::vector<std::string> all;
  for (int i = 0; i < callCount_(); ++i) all.emplace_back(call_(i));
  return all;
}

std::vector<std::string> RecordingFixture::writtenTexts() const {
  std::vector<std::string> texts;
  const std::string prefix = "write_MBR(";
  for (const std::string& call : calls()) {
    // The match counts at position 0 only; the extra 1 taken off drops the closing parenthesis, so
    // "write_MBR(b 80)" gives "b 80".
    if (call.rfind(prefix, 0) == 0)
      texts.push_back(call.substr(prefix.size(), call.size() - prefix.size() - 1));
  }
  return texts;
}

WorkingFolder::WorkingFolder() {
  char pattern[] = "/tmp/kavel-speech-XXXXXX";
  const char* made = mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  path_ = made != nullptr ? made : "/tmp";
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

WorkingFolder::~WorkingFolder() {
  // Leave the folder before removing it, so the process is not left in a deleted current
  // directory.
  std::filesystem::current_path(previous_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

std::string numberedSamples(int first, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    // Values past 32767 wrap to negative ones.
    const int16_t sample = static_cast<int16_t>(first + i);
    bytes.append(reinterpret_cast<const char*>(&sample), sizeof sample);
  }
  return bytes;
}

namespace {
std::string littleEndian(uint32_t value, int bytes) {
  std::string out;
  // Lowest byte first: 636 in 4 bytes is 7C 02 00 00.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}
}  // namespace

std::string waveHeader(uint32_t dataBytes) {
  // The first size leaves out its own 8 bytes: 44 - 8 = 36, plus the data.
  return "RIFF" + littleEndian(36 + dataBytes, 4) + "WAVEfmt " + littleEndian(16, 4) +
         littleEndian(1, 2) + littleEndian(1, 2) + littleEndian(16000, 4) + littleEndian(32000, 4) +
         littleEndian(2, 2) + littleEndian(16, 2) + "data" + littleEndian(dataBytes, 4);
}
