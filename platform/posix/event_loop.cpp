#include "platform/event_loop.h"

#include <FL/Fl.H>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/main_loop.h"
#include "platform/window_system.h"

namespace platform {
namespace {

using main_loop::LoopState;
using main_loop::quitCode;
using main_loop::requestQuit;
using main_loop::runPendingTasks;
using main_loop::setLoopState;

// Lock-free atomics only, so the signal handler may touch them.
std::atomic<int> wakeReadFd{-1};
std::atomic<int> wakeWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void ensureWakePipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    // Non-blocking on both ends: a full pipe already means "wake up", and draining stops at empty.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wakeReadFd = fds[0];
    wakeWriteFd = fds[1];
  });
}

// Async-signal-safe: one write(2) of one byte.
void wake() {
  int fd = wakeWriteFd.load();
  if (fd < 0) return;
  char byte = 1;
  ssize_t written = write(fd, &byte, 1);
  (void)written;  // EAGAIN: the pipe is full of wake-ups already, which is enough
}

void drainWakePipe() {
  char bytes[64];
  while (read(wakeReadFd.load(), bytes, sizeof bytes) > 0) {
  }
}

void onQuitSignal(int) {
  int savedErrno = errno;
  requestQuit(0);
  errno = savedErrno;
}

void installQuitSignal(int signalNumber) {
  struct sigaction action = {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signalNumber, &action, nullptr);
}

void onWakeUp(int, void*) {
  drainWakePipe();
  runPendingTasks();
}

// Without a wake-up channel (pipe2 failed) the loops fall back to looking every 100 ms.
constexpr int kFallbackWaitMs = 100;

void attachWakeUpToWindowSystem() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (windowSystemOpen() && wakeReadFd >= 0) Fl::add_fd(wakeReadFd, FL_READ, onWakeUp, nullptr);
  });
}

int runWindowLoop() {
  attachWakeUpToWindowSystem();
  double waitSeconds = wakeReadFd >= 0 ? 1e20 : kFallbackWaitMs / 1000.0;
  runPendingTasks();
  while (!quitRequested()) {
    Fl::wait(waitSeconds);
    if (wakeReadFd < 0) runPendingTasks();
  }
  return quitCode();
}

// Only a terminal that this process may read without being stopped counts as a console.
bool stdinIsForegroundTerminal() {
  return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// Reads what is available on the terminal. Returns false when stdin should no longer be watched.
bool readConsoleInput(bool& atLineStart) {
  char bytes[256];
  ssize_t count = read(STDIN_FILENO, bytes, sizeof bytes);
  if (count < 0) return errno == EINTR || errno == EAGAIN;
  if (count == 0) {
    requestQuit(0);  // end of input (Ctrl+D)
    return false;
  }
  for (ssize_t i = 0; i < count; ++i) {
    if (atLineStart && (bytes[i] == 'e' || bytes[i] == 'E')) {
      requestQuit(0);
      return false;
    }
    atLineStart = bytes[i] == '\n';
  }
  return true;
}

int runConsoleLoop() {
  bool watchStdin = stdinIsForegroundTerminal();
  // Moved to the background later, a read gives EIO instead of stopping the whole process.
  if (watchStdin) signal(SIGTTIN, SIG_IGN);
  bool atLineStart = true;
  runPendingTasks();
  while (!quitRequested()) {
    pollfd fds[2] = {{wakeReadFd.load(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int ready = poll(fds, watchStdin ? 2 : 1, wakeReadFd >= 0 ? -1 : kFallbackWaitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait any more; nothing sensible is left but to end
    }
    if (fds[0].revents != 0) drainWakePipe();
    runPendingTasks();
    if (watchStdin && fds[1].revents != 0) watchStdin = readConsoleInput(atLineStart);
  }
  return quitCode();
}

}  // namespace

namespace main_loop {
void ensureWakeUp() { ensureWakePipe(); }
void wakeMainLoop() { wake(); }
}  // namespace main_loop

void prepareEventLoop() {
  ensureWakePipe();
  attachWakeUpToWindowSystem();
  installQuitSignal(SIGINT);
  installQuitSignal(SIGTERM);
  // A hang-up or a quit from the terminal ends Kavel as SIGTERM does, unless whoever started it
  // chose to have it ignored (nohup ignores SIGHUP).
  for (int signalNumber : {SIGHUP, SIGQUIT}) {
    struct sigaction current = {};
    if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
      installQuitSignal(signalNumber);
  }
}

int runEventLoop() {
  ensureWakePipe();
  setLoopState(LoopState::kRunning);
  int code = windowSystemOpen() ? runWindowLoop() : runConsoleLoop();
  setLoopState(LoopState::kEnded);
  return code;
}

}  // namespace platform
