// What pho2wav needs of the operating system, one implementation per platform (system_posix.cpp,
// system_windows.cpp).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pho2wav {

// The synthesis library's file name, as the platform's loader finds it.
extern const char* const kLibraryName;

// What an open file is, and which one: two descriptors with equal `volume` and `index` (both
// known) are the same file.
struct FileIdentity {
  bool known = false, regular = false, folder = false;
  uint64_t volume = 0, index = 0;
};
FileIdentity identify(int fd);
inline bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// Opens OUT for writing in binary mode, created when missing and not inherited by children;
// -1 with errno set on failure.
int openOutput(const char* path);
// Standard output in binary mode (a WAV written to it keeps its bytes); its descriptor.
int binaryStdout();
// Writes every byte at `offset` (or at the file position when `offset` is negative); false with
// errno set otherwise.
bool writeAll(int fd, const void* data, size_t size, int64_t offset = -1);
bool truncateFile(int fd);
bool closeFile(int fd);
bool removeFile(const std::string& path);

// A stream reading `text`, closed with fclose; null with errno set on failure.
FILE* readText(const std::string& text);

// The next byte of a stream that one thread reads, without taking its lock each time.
inline int readByte(FILE* in) {
#ifdef _WIN32
  return _getc_nolock(in);
#else
  return getc_unlocked(in);
#endif
}

// True for the errors that say the disk, or the user's share of it, is full.
inline bool diskFull(int error) {
#ifdef EDQUOT
  if (error == EDQUOT) return true;
#endif
  return error == ENOSPC;
}

// The folder this program is in, or "" when it cannot be told.
std::string programFolder();

}  // namespace pho2wav
