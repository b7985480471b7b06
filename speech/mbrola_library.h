// The run-time binding to the synthesis library (libmbrola.so) and the speech operations built on
// it: phoneme file -> raw samples -> WAV file -> synchronous playback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/dynamic_library.h"

class MbrolaLibrary {
 public:
  static constexpr size_t kErrorTextCapacity = 4096;
  static constexpr size_t kLineBufferBytes = 4096;
  static constexpr int kSampleBufferSamples = 4096;
  static constexpr int kErrorNone = 0;
  static constexpr int kErrorNotFound = 1;
  static constexpr int kErrorNotValid = 2;

  // Loads `libraryName` and resolves the 23 entries; records errorCode 1 ("Mbrola Library not
  // found") or 2 ("Not a valid DLL", the library then released) on failure. Shows nothing.
  explicit MbrolaLibrary(const char* libraryName);
  // Does nothing: the library stays loaded until the process ends.
  ~MbrolaLibrary();
  MbrolaLibrary(const MbrolaLibrary&) = delete;
  MbrolaLibrary& operator=(const MbrolaLibrary&) = delete;

  // Calls init_MBR(databaseName) and returns its result. With an unusable binding the library is
  // not called and -1 is returned. A failure is recorded for startupReport().
  int initDatabase(const char* databaseName);
  // Synthesizes `phonemeFile` into "~temp.wav", plays it to its end and deletes it. Returns 1.
  // One caller at a time.
  int speak(const char* phonemeFile);
  // Synthesizes `phonemeFile` through "~temp" into `waveFile`.
  void synthesize(const char* phonemeFile, const char* waveFile);
  // Wraps the raw 16-bit samples of `rawFile` into the WAV file `waveFile`; -1 when the raw file
  // cannot be opened (after the "Can't open output file" box), otherwise the byte count of the last
  // write.
  int writeWave(const char* waveFile, const char* rawFile, uint16_t bitsPerSample,
                uint32_t sampleRate);

  int errorCode() const { return errorCode_; }
  const char* lastErrorText() const { return lastErrorText_; }
  // What the user must be told once the event loop runs: an unusable binding or a failed voice
  // initialisation, with what to do. "" when all is well.
  std::string startupReport() const;

 private:
  // ... fields in the binding's order: lastErrorText_, errorCode_, module_, the 23 entries.
  char lastErrorText_[kErrorTextCapacity] = {};
  int errorCode_ = kErrorNone;
  platform::LibraryHandle module_ = nullptr;
};

// The process-wide binding, built during static initialisation with the name "libmbrola.so".
extern MbrolaLibrary mbrolaLibrary;
