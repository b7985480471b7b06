// The engine's operating-system needs on Linux and other POSIX systems.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system.h"

namespace voice::os {
namespace {

// Loops because write may accept fewer bytes than asked; each pass moves past what was taken. An
// interrupted call is retried, while a result of 0 counts as failure so that the loop cannot spin
// without progress.
bool writeAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace

const char* const kSoxrLibrary = "libsoxr.so.0";
const char* const kSoxrInstallHint = "install libsoxr0";

MappedFile::~MappedFile() {
  // Null means nothing was ever mapped, and munmap needs the same length the mapping was made
  // with.
  if (data_) munmap(data_, size_);
}

bool MappedFile::open(const std::string& path, std::string& error, bool& notFound) {
  notFound = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    notFound = true;
    error = "cannot open diphone database " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // A folder can be opened read-only too, hence the regular-file test, and mmap refuses a length
  // of zero.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    error = path + " is not a diphone database (not a regular, non-empty file)";
    return false;
  }
  // The mapping stays valid after the descriptor is closed, so only the address and size are kept.
  void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    error = "cannot map diphone database " + path + ": " + std::strerror(errno);
    return false;
  }
  data_ = map;
  size_ = size_t(st.st_size);
  return true;
}

bool writeFileWhole(const std::string& path, const unsigned char* data, size_t size,
                    std::string& error) {
  // Beside the target means on the same file system, which rename needs in order to swap the file
  // in as one step.
  const std::string temporary = path + ".part";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  const bool written = writeAll(fd, data, size);
  const int savedErrno = errno;
  // Some file systems report a failed write only at close, so its result counts as much as that of
  // the writes.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(temporary.c_str());
    error = "cannot write " + temporary + ": " + std::strerror(written ? errno : savedErrno);
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::string moduleFolder() {
  // Asks the dynamic loader which loaded object contains this function's own address.
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&moduleFolder), &info) == 0 || !info.dli_fname) return ".";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool isSeparator(char c) { return c == '/'; }
size_t lastSeparator(const std::string& path) { return path.rfind('/'); }

void* loadLibrary(const char* name, std::string& error) {
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the library's symbols from satisfying other libraries.
  void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // dlerror may return null, from which a std::string must not be built.
    const char* e = dlerror();
    error = e ? e : "unknown error";
  }
  return h;
}

void* findSymbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace voice::os
