// The folder lock on POSIX: flock on a file of mode 0600. A blocking flock cannot be interrupted
// without a signal, so a wait that may be long runs in a thread of its own while the caller
// watches its interruption; the kernel then hands the lock over as it does to any waiter.
#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// A blocking flock under way on a thread of its own, on a duplicate of the lock's descriptor
// (the lock belongs to the open file, which both share). A wait that is given up leaves it
// running: when it gets the lock and no one wants it any more, it gives it back at once.
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  int error = 0;       // errno of a failed flock
  bool wanted = true;  // false while no take() waits for it
  bool givenBack = false;
};

void waitForLock(std::shared_ptr<Waiter> waiter, int fd) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  const int error = locked == 0 ? 0 : errno;
  {
    std::lock_guard<std::mutex> hold(waiter->mutex);
    waiter->done = true;
    waiter->error = error;
    if (locked == 0 && !waiter->wanted) {
      ::flock(fd, LOCK_UN);
      waiter->givenBack = true;
    }
  }
  waiter->changed.notify_all();
  ::close(fd);
}

// True when `fd` is still the file named `path` (same device and inode).
bool stillNamed(int fd, const char* path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

struct FolderLock::System {
  std::string path;
  int fd = -1;
  std::shared_ptr<Waiter> waiter;  // a flock under way; null when none

  // Opens the lock file; kTaken here means it is open and fit to lock.
  Result open(std::string& error);
  // Waits for `waiter` until it ends or the interruption; kTaken when the lock is now held.
  Result wait(const Interruption& interrupted, Clock::time_point longWaitAt,
              const std::function<void()>& onLongWait, bool& reported, std::string& error);
};

FolderLock::Result FolderLock::System::open(std::string& error) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  const int openError = errno;
  struct stat status {};
  const bool known = fd >= 0 ? ::fstat(fd, &status) == 0 : ::lstat(path.c_str(), &status) == 0;
  Result result = Result::kTaken;
  if (known && S_ISLNK(status.st_mode)) {
    error = path + " is a symbolic link; Kavel never opens one: remove it";
    result = Result::kRefused;
  } else if (known && !S_ISREG(status.st_mode)) {
    error = path + " is not a regular file (a folder, a pipe or a device): remove it";
    result = Result::kRefused;
  } else if (known && status.st_uid != ::geteuid()) {
    error = path + " belongs to another user (uid " + std::to_string(status.st_uid) +
            "), who could hold it and keep Kavel silent: remove it, or start Kavel in a folder "
            "of its own";
    result = Result::kRefused;
  } else if (fd < 0) {
    error = "cannot open " + path + " in the current folder (" + std::strerror(openError) +
            "); another Kavel started in this folder could cut this one's sound";
    return Result::kUnavailable;
  }
  if (result != Result::kTaken) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return result;
  }
  // Made by an earlier Kavel with a wider mode: from now on no other user can open it.
  if ((status.st_mode & 077) != 0) ::fchmod(fd, 0600);
  return Result::kTaken;
}

FolderLock::Result FolderLock::System::wait(const Interruption& interrupted,
                                            Clock::time_point longWaitAt,
                                            const std::function<void()>& onLongWait, bool& reported,
                                            std::string& error) {
  std::unique_lock<std::mutex> hold(waiter->mutex);
  waiter->wanted = true;
  while (!waiter->done) {
    hold.unlock();
    const bool stop = interrupted && interrupted();
    if (!stop && !reported && Clock::now() >= longWaitAt) {
      reported = true;
      if (onLongWait) onLongWait();
    }
    hold.lock();
    if (stop && !waiter->done) {
      waiter->wanted = false;
      return Result::kInterrupted;
    }
    waiter->changed.wait_for(hold, std::chrono::milliseconds(kInterruptionPollMs));
  }
  const std::shared_ptr<Waiter> ended = std::move(waiter);
  if (ended->givenBack) return Result::kInterrupted;  // taken while no one wanted it: ask again
  if (ended->error == 0) return Result::kTaken;
  error = "cannot lock " + path + " in the current folder (" + std::strerror(ended->error) +
          "); another Kavel started in this folder could cut this one's sound";
  return Result::kUnavailable;
}

FolderLock::FolderLock(const char* lockFile) : system_(std::make_unique<System>()) {
  system_->path = lockFile;
}

FolderLock::~FolderLock() {
  if (system_->waiter) {
    std::lock_guard<std::mutex> hold(system_->waiter->mutex);
    system_->waiter->wanted = false;
  }
  if (system_->fd >= 0) ::close(system_->fd);
}

FolderLock::Result FolderLock::take(const Interruption& interrupted, int longWaitMs,
                                    const std::function<void()>& onLongWait) {
  System& s = *system_;
  const auto longWaitAt = Clock::now() + std::chrono::milliseconds(longWaitMs);
  bool reported = false;
  // Each pass ends with the lock of the file now of that name, or opens that file afresh; a
  // file replaced again and again ends the attempts.
  for (int pass = 0; pass < 100; ++pass) {
    if (interrupted && interrupted()) return Result::kInterrupted;
    if (s.fd < 0) {
      if (const Result opened = s.open(error_); opened != Result::kTaken) return opened;
    }
    if (!s.waiter) {
      if (::flock(s.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
          error_ = "cannot lock " + s.path + " in the current folder (" + std::strerror(errno) +
                   "); another Kavel started in this folder could cut this one's sound";
          return Result::kUnavailable;
        }
        const int copy = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
          error_ = "cannot wait for " + s.path + " (" + std::strerror(errno) + ")";
          return Result::kUnavailable;
        }
        s.waiter = std::make_shared<Waiter>();
        try {
          std::thread(waitForLock, s.waiter, copy).detach();
        } catch (const std::system_error& e) {
          ::close(copy);
          s.waiter.reset();
          error_ = "cannot wait for " + s.path + " (" + e.what() + ")";
          return Result::kUnavailable;
        }
      }
    }
    if (s.waiter) {
      const Result waited = s.wait(interrupted, longWaitAt, onLongWait, reported, error_);
      if (waited == Result::kInterrupted && !s.waiter) continue;  // given back: try again
      if (waited != Result::kTaken) return waited;
    }
    if (stillNamed(s.fd, s.path.c_str())) return Result::kTaken;
    // Removed or replaced while this process held it: another Kavel may lock the new file, so
    // the turn is that file's.
    ::flock(s.fd, LOCK_UN);
    ::close(s.fd);
    s.fd = -1;
  }
  error_ = s.path +
           " is replaced again and again in the current folder; Kavel cannot take "
           "its turn: stop what replaces it";
  return Result::kUnavailable;
}

// From the kernel's table of locks (Linux's /proc/locks): the process of a granted flock on the
// held file, and its command name. Waiters ("->" lines) are left out.
std::string FolderLock::holder() const {
  struct stat held {};
  if (system_->fd < 0 || ::fstat(system_->fd, &held) != 0) return "";
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(held.st_dev), minor(held.st_dev),
                static_cast<unsigned long long>(held.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    char kind[16], mode[16], access[16], id[64];
    long pid = 0;
    if (line.find("->") != std::string::npos ||
        std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %63s", kind, mode, access, &pid, id) !=
            5 ||
        std::strcmp(kind, "FLOCK") != 0 || std::strcmp(id, file) != 0)
      continue;
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
  }
  return "";
}

void FolderLock::give() {
  if (system_->fd >= 0) ::flock(system_->fd, LOCK_UN);
}

}  // namespace platform
