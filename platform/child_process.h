// A program run as a child process for one job: the arguments as a vector (never a shell), a
// text on its standard input, its standard output and error read back, a time and size bound,
// and no process of the run left behind once it returns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interruption.h"

namespace platform {

struct ChildLimits {
  int timeoutMs = 5000;                // from the start to the end of the child
  size_t maxOutputBytes = 256 * 1024;  // of standard output, and of standard error
};

enum class ChildOutcome {
  kExited,          // ended by itself; exitStatus holds its status
  kKilledBySignal,  // ended by a signal that was not this run's
  kTimedOut,        // still running past the time bound: ended
  kTooMuchOutput,   // one of its outputs passed the size bound: ended
  kInterrupted,     // the interruption asked for its end: ended
  kNotStarted,      // see startError
};

struct ChildResult {
  ChildOutcome outcome = ChildOutcome::kNotStarted;
  int exitStatus = 0;
  std::string output;      // standard output, as far as it was read
  std::string errors;      // standard error, as far as it was read
  bool notFound = false;   // kNotStarted because the program was not found
  std::string startError;  // kNotStarted: why, in a few words ("Permission denied")
};

// Runs `arguments[0]` (looked up on PATH unless it names a path) with `arguments` as its argument
// vector, `input` on its standard input (written as the child reads it; what
// it leaves unread when it ends is dropped), and reads both outputs
// until the program ends. The program and every process it starts run in a group of their own
// (a process group on POSIX, a job object on Windows), and the whole group is ended before this
// returns, however the run ended: a program that forks leaves nothing running, and one whose
// children hold its outputs open does not hold the caller past its own end. Ended early past
// `limits`, or once `interrupted` (asked every kInterruptionPollMs) returns true. Any thread;
// blocks until the run is over.
ChildResult runChild(const std::vector<std::string>& arguments, std::string_view input,
                     const ChildLimits& limits, const Interruption& interrupted = {});

}  // namespace platform
