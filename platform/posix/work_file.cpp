#include "platform/work_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

WorkFileState workFileState(const char* path) {
  struct stat status {};
  if (::lstat(path, &status) != 0) return WorkFileState::kUsable;  // absent: it will be created
  if (S_ISLNK(status.st_mode)) return WorkFileState::kLink;
  return S_ISREG(status.st_mode) ? WorkFileState::kUsable : WorkFileState::kNotRegular;
}

int openWorkFile(const char* path, bool truncate) {
  // O_NONBLOCK: a pipe put in the file's place would otherwise hold the opener until a reader
  // comes. O_TRUNC waits for the check below, so that nothing but a regular file is emptied.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat status {};
  int problem = 0;
  if (::fstat(fd, &status) != 0) {
    problem = errno;
  } else if (!S_ISREG(status.st_mode)) {
    problem = EINVAL;
  } else if (::fcntl(fd, F_SETFL, 0) != 0 || (truncate && ::ftruncate(fd, 0) != 0)) {
    problem = errno;
  }
  if (problem == 0) return fd;
  ::close(fd);
  errno = problem;
  return -1;
}

int openWorkFileForReading(const char* path) {
  return ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

const char* workFileAdvice(WorkFileState state) {
  switch (state) {
    case WorkFileState::kLink:
      return "is a symbolic link; Kavel never writes through one: remove it";
    case WorkFileState::kNotRegular:
      return "is not a regular file (a folder, a pipe or a device): remove it";
    case WorkFileState::kUsable:
      break;
  }
  return "";
}

}  // namespace platform
