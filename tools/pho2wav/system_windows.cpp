// pho2wav's operating-system needs on Windows (msvcrt's descriptors over Win32 files).
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "system.h"

namespace pho2wav {

const char* const kLibraryName = "mbrola.dll";

FileIdentity identify(int fd) {
  FileIdentity id;
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return id;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)) {
    // A handle that is not on disk still counts as known when Windows can name its type, but
    // `regular` and `folder` stay false.
    id.known = GetFileType(handle) != FILE_TYPE_UNKNOWN;
    return id;  // a console or a pipe: neither a file nor a folder
  }
  id.known = true;
  id.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  id.regular = !id.folder;
  id.volume = info.dwVolumeSerialNumber;
  // The cast has to come before the shift, because shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 0x100000005.
  id.index = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return id;
}

int openOutput(const char* path) {
  return _open(path, _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int binaryStdout() {
  // In text mode the runtime would write each 0x0A byte as 0x0D 0x0A, which would shift all the
  // sample data after it.
  _setmode(_fileno(stdout), _O_BINARY);
  return _fileno(stdout);
}

bool writeAll(int fd, const void* data, size_t size, int64_t offset) {
  // One seek is enough, since each _write moves the position on. Unlike pwrite, this leaves the
  // descriptor's position after the written bytes.
  if (offset >= 0 && _lseeki64(fd, offset, SEEK_SET) < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // _write returns its count as an int, so a chunk of at most 1 GiB keeps that count positive. 3
    // GiB takes at least three passes.
    const unsigned chunk = size > (1u << 30) ? (1u << 30) : unsigned(size);
    const int n = _write(fd, p, chunk);
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= size_t(n);
  }
  return true;
}

// _chsize_s returns an error code rather than -1, with zero for success.
bool truncateFile(int fd) { return _chsize_s(fd, 0) == 0; }
bool closeFile(int fd) { return _close(fd) == 0; }
bool removeFile(const std::string& path) { return _unlink(path.c_str()) == 0; }

FILE* readText(const std::string& text) {
  // msvcrt has no memory streams: a temporary file in the user's temporary folder (msvcrt's
  // tmpfile would use the drive's root, not writable for most users), removed when closed.
  char folder[MAX_PATH + 1], path[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof folder, folder);
  // GetTempPathA returns the size it needs when the buffer is too small, hence the upper test.
  // Given 0 as its number, GetTempFileNameA picks a unique name and creates the file, so the _open
  // below needs no _O_CREAT.
  if (n == 0 || n >= sizeof folder || GetTempFileNameA(folder, "pho", 0, path) == 0) {
    errno = EACCES;
    return nullptr;
  }
  // _O_TEMPORARY has the file deleted when its last descriptor closes, so the caller's fclose is
  // the only cleanup.
  const int fd = _open(path, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT);
  FILE* file = fd >= 0 ? _fdopen(fd, "w+b") : nullptr;
  if (!file) {
    if (fd >= 0) _close(fd);
    _unlink(path);
    return nullptr;
  }
  // The flush brings a failed write to light here, and the seek both rewinds and allows the stream
  // to change from writing to reading.
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0 ||
      std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

std::string programFolder() {
  char self[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  // A path that does not fit is cut to the buffer's size and that size returned, so n equal to it
  // means failure.
  if (n == 0 || n >= sizeof self) return "";
  std::string folder(self, n);
  folder.erase(folder.find_last_of("/\\"));
  return folder;
}

}  // namespace pho2wav
