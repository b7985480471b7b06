// Helpers for the speech tests: the fixture libraries' controls, a working folder per test, files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

std::string fixturePath(const char* fileName);

// The test controls of the recording fixture, resolved from the same loaded copy that a
// MbrolaLibrary built with fixturePath(...) uses (the loader shares one copy per path).
class RecordingFixture {
 public:
  explicit RecordingFixture(const std::string& path);
  ~RecordingFixture();
  void reset() const { reset_(); }
  void scriptWrite(const std::vector<int>& results) const {
    scriptWrite_(results.data(), static_cast<int>(results.size()));
  }
  void scriptReadtype(const std::vector<int>& results) const {
    scriptReadtype_(results.data(), static_cast<int>(results.size()));
  }
  void samplesPerWrite(int count) const { samplesPerWrite_(count); }
  void samplesPerFlush(int count) const { samplesPerFlush_(count); }
  // Samples made by write_MBR become available only at the next flush_MBR.
  void holdUntilFlush(bool on) const { holdUntilFlush_(on ? 1 : 0); }
  void scriptInit(int result, const char* errorText) const { scriptInit_(result, errorText); }
  std::vector<std::string> calls() const;
  // Only the write_MBR calls, each as the text passed.
  std::vector<std::string> writtenTexts() const;

 private:
  void* handle_;
  void (*reset_)();
  void (*scriptWrite_)(const int*, int);
  void (*scriptReadtype_)(const int*, int);
  void (*samplesPerWrite_)(int);
  void (*samplesPerFlush_)(int);
  void (*holdUntilFlush_)(int);
  void (*scriptInit_)(int, const char*);
  int (*callCount_)();
  const char* (*call_)(int);
};

// A fresh folder that is the current directory for the test's lifetime, removed afterwards.
class WorkingFolder {
 public:
  WorkingFolder();
  ~WorkingFolder();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// The samples 1, 2, ... count as 16-bit host-order bytes: what the recording fixture makes.
std::string numberedSamples(int first, int count);
// The 44-byte header of a one-channel 16-bit 16000 Hz WAV file holding `dataBytes` bytes.
std::string waveHeader(uint32_t dataBytes);
