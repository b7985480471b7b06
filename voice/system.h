// What the engine needs of the operating system, one implementation per platform
// (system_posix.cpp, system_windows.cpp): a read-only mapping of a whole file, a file written
// whole under its final name, the folder the engine's library was loaded from, and libraries
// loaded at run time.
#pragma once

#include <cstddef>
#include <string>

namespace voice::os {

// A file's bytes, mapped read-only and shared between processes.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the whole of a regular, non-empty file. On failure returns false with `error` saying
  // why and `notFound` telling a missing file from one that cannot be used.
  bool open(const std::string& path, std::string& error, bool& notFound);
  const void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Writes `size` bytes to `path` through a temporary file beside it that then replaces `path`, so
// that a reader never sees a half-written file: it appears whole or not at all.
bool writeFileWhole(const std::string& path, const unsigned char* data, size_t size,
                    std::string& error);

// The folder of the library (or program) that holds this code, without a trailing separator;
// "." when unknown.
std::string moduleFolder();

// True for the platform's folder separators ('/' everywhere, '\\' on Windows as well).
bool isSeparator(char c);
// The position of the last folder separator in `path`, or npos.
size_t lastSeparator(const std::string& path);

// Libraries loaded at run time: nullptr when `name` cannot be loaded, with the reason in `error`.
void* loadLibrary(const char* name, std::string& error);
void* findSymbol(void* library, const char* name);

// The file name of libsoxr, the resampler loaded the first time another output rate is asked
// for, and what to tell a user who lacks it.
extern const char* const kSoxrLibrary;
extern const char* const kSoxrInstallHint;

}  // namespace voice::os
