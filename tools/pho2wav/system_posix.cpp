// pho2wav's operating-system needs on Linux and other POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system.h"

namespace pho2wav {

const char* const kLibraryName = "libmbrola.so";

// When fstat fails, `known` stays false, so sameFile answers false whatever it is compared with.
FileIdentity identify(int fd) {
  FileIdentity id;
  struct stat st;
  if (fstat(fd, &st) != 0) return id;
  id.known = true;
  id.regular = S_ISREG(st.st_mode);
  id.folder = S_ISDIR(st.st_mode);
  id.volume = uint64_t(st.st_dev);
  id.index = uint64_t(st.st_ino);
  return id;
}

// There is no O_TRUNC here: a file that already exists keeps its contents until truncateFile is
// called on the descriptor.
int openOutput(const char* path) { return ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666); }
int binaryStdout() { return STDOUT_FILENO; }

bool writeAll(int fd, const void* data, size_t size, int64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // pwrite leaves the descriptor's file position alone, while write moves it. Either may take
    // fewer bytes than asked, so the loop goes on from where the last call stopped.
    const ssize_t n = offset >= 0 ? pwrite(fd, p, size, off_t(offset)) : write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of zero is not an error to the system and leaves errno unset, so one is supplied
      // for the caller.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= size_t(n);
    if (offset >= 0) offset += n;
  }
  return true;
}

bool truncateFile(int fd) { return ftruncate(fd, 0) == 0; }
bool closeFile(int fd) { return ::close(fd) == 0; }
bool removeFile(const std::string& path) { return unlink(path.c_str()) == 0; }

FILE* readText(const std::string& text) {
  // fmemopen reads the caller's bytes in place; the string outlives the stream.
  return fmemopen(const_cast<char*>(text.data()), text.size(), "r");
}

std::string programFolder() {
  char self[4096];
  // readlink adds no terminating NUL, hence the byte held back here and the terminator set below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string folder(self);
  folder.erase(folder.rfind('/'));
  return folder;
}

}  // namespace pho2wav
