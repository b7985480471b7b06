// Turns between the Kavel processes that share a working folder: an exclusive lock on a file of
// the folder, held while one of them writes its phoneme file and speaks, so that none replaces or
// deletes the work files of another. The system releases it when a holder ends, whatever the way.
#pragma once

#include <memory>
#include <string>

#include "platform/interruption.h"

namespace platform {

class FolderLock {
 public:
  enum class Result {
    kTaken,        // the turn is this process's until give()
    kInterrupted,  // the interruption ended the wait; nothing is held
    kRefused,      // the lock file cannot be used (see error()): nothing may be spoken
    kUnavailable,  // the system cannot lock it (see error()): the caller goes on without turns
  };

  // `lockFile`, in the current folder, is created (mode 0600) when first needed. It is never
  // opened through a symbolic link, must be a regular file of this process's own user (no other
  // user may hold it), and is opened again when the file of that name is no longer the one
  // locked (removed or replaced under a running Kavel).
  explicit FolderLock(const char* lockFile);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Waits for the turn until it is taken, a failure, or `interrupted` returns true (asked every
  // kInterruptionPollMs). `onLongWait` is called once, on this thread, when the wait has lasted
  // `longWaitMs`; the wait then goes on. One thread at a time per object.
  Result take(const Interruption& interrupted, int longWaitMs,
              const std::function<void()>& onLongWait);
  // Ends the turn taken by take().
  void give();
  // Why the last take() did not give the turn, in one line that says what to do.
  const std::string& error() const { return error_; }
  // Who holds the lock file now, for a report ("process 1234 (kavel)"); empty when the system
  // does not tell. Called during take()'s onLongWait.
  std::string holder() const;

 private:
  struct System;  // the platform's own state
  std::unique_ptr<System> system_;
  std::string error_;
};

}  // namespace platform
