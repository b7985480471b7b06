#include "platform/work_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

namespace platform {
namespace {

// A symbolic link or junction is a reparse point; FILE_FLAG_OPEN_REPARSE_POINT opens the link
// itself, never what it points to.
constexpr DWORD kNoFollow = FILE_FLAG_OPEN_REPARSE_POINT;

int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

WorkFileState stateOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return WorkFileState::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return WorkFileState::kNotRegular;
  return WorkFileState::kUsable;
}

// Turns `file`, opened with CreateFileA, into a C runtime descriptor once it is known to be a
// plain file on disk (not a link, a folder, a pipe or a device); -1 with errno set otherwise.
int descriptorFor(HANDLE file, int flags) {
  if (file == INVALID_HANDLE_VALUE) {
    errno = errnoOf(GetLastError());
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  int problem = 0;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    problem = EINVAL;
  } else if (!GetFileInformationByHandle(file, &information)) {
    problem = errnoOf(GetLastError());
  } else {
    const WorkFileState state = stateOf(information.dwFileAttributes);
    if (state == WorkFileState::kLink) problem = ELOOP;
    if (state == WorkFileState::kNotRegular) problem = EINVAL;
  }
  if (problem == 0) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), flags | _O_BINARY);
    if (fd >= 0) return fd;
    problem = EMFILE;
  }
  CloseHandle(file);
  errno = problem;
  return -1;
}

}  // namespace

WorkFileState workFileState(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return WorkFileState::kUsable;  // absent
  return stateOf(attributes);
}

// CreateFileA with no sharing while the file is open, as the work files are used: no other
// program reads a half-written file or writes into one being read. The file is emptied only once
// it is known to be a plain file.
int openWorkFile(const char* path, bool truncate) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | kNoFollow, nullptr);
  const int fd = descriptorFor(file, _O_WRONLY);
  if (fd < 0 || !truncate) return fd;
  if (_chsize(fd, 0) != 0) {
    const int problem = errno;
    _close(fd);
    errno = problem;
    return -1;
  }
  return fd;
}

int openWorkFileForReading(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | kNoFollow, nullptr);
  return descriptorFor(file, _O_RDONLY);
}

const char* workFileAdvice(WorkFileState state) {
  switch (state) {
    case WorkFileState::kLink:
      return "is a symbolic link or junction; Kavel never writes through one: remove it";
    case WorkFileState::kNotRegular:
      return "is not a plain file (a folder or a device): remove it";
    case WorkFileState::kUsable:
      break;
  }
  return "";
}

}  // namespace platform
