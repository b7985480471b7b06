// The child process on POSIX: posix_spawnp into a process group of its own, pipes read with poll,
// the group ended with SIGKILL while its leader is still unreaped (so its id cannot be reused).
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The descriptors of one pipe, closed when it goes out of scope.
struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
  void close(int end) {
    if (fd[end] >= 0) ::close(fd[end]);
    fd[end] = -1;
  }
  ~Pipe() {
    close(0);
    close(1);
  }
};

// Starts the program in a process group of its own (its id is the child's), with the signals
// at their defaults and none blocked whatever the calling thread has, and the pipes' child ends
// as its standard streams. Returns 0 or the spawn error.
int spawnInGroup(const std::vector<std::string>& arguments, Pipe& in, Pipe& out, Pipe& err,
                 pid_t& pid) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  out.close(1);
  err.close(1);
  return spawned;
}

// True once the group's leader has ended; it stays a zombie (WNOWAIT), which keeps the group's
// id from being given to another process until it is reaped.
bool leaderEnded(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;  // reaped already (a program that ignores SIGCHLD): it has ended
  return info.si_pid == pid;
}

enum class Read { kSome, kNoneNow, kEnded };

// Reads one chunk of what `fd` holds into `text`.
Read readChunk(int fd, std::string& text) {
  for (;;) {
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      text.append(chunk, size_t(got));
      return Read::kSome;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && errno == EAGAIN ? Read::kNoneNow : Read::kEnded;
  }
}

// One run: the child's pipes, what was read, how far the input was written.
struct Run {
  Pipe in, out, err;
  std::string_view input;
  size_t written = 0;
  bool open[2] = {true, true};  // standard output, standard error
};

// Writes what the pipe takes of the input now; closes it once all is written. The parent keeps
// the read end open too, so a child that ends without reading never makes a write raise SIGPIPE.
void writeInput(Run& run) {
  if (run.in.fd[1] < 0) return;
  while (run.written < run.input.size()) {
    const ssize_t put =
        write(run.in.fd[1], run.input.data() + run.written, run.input.size() - run.written);
    if (put > 0) {
      run.written += size_t(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) return;  // the rest once the child has read some
    break;                                   // the pipe failed: the rest is dropped
  }
  run.in.close(1);
}

// Waits until the child has ended and its outputs are read, or a bound or the interruption ends
// the run; returns how it ended so far (kExited while nothing cut it).
ChildOutcome follow(Run& run, pid_t pid, const ChildLimits& limits, const Interruption& interrupted,
                    ChildResult& result) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limits.timeoutMs);
  std::string* text[2] = {&result.output, &result.errors};
  for (;;) {
    if (interrupted && interrupted()) return ChildOutcome::kInterrupted;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ChildOutcome::kTimedOut;
    const bool ended = leaderEnded(pid);
    pollfd fds[3] = {{run.open[0] ? run.out.fd[0] : -1, POLLIN, 0},
                     {run.open[1] ? run.err.fd[0] : -1, POLLIN, 0},
                     {run.in.fd[1], POLLOUT, 0}};
    // Once the leader has ended, what it wrote is in the pipes: read it and stop, whatever its
    // own children still hold open.
    const int waitMs = ended ? 0 : int(std::min<long long>(left, kInterruptionPollMs));
    if (poll(fds, 3, waitMs) < 0 && errno != EINTR) return ChildOutcome::kTimedOut;
    if (fds[2].revents != 0) writeInput(run);
    for (int i = 0; i < 2; ++i) {
      if (!run.open[i] || (fds[i].revents == 0 && !ended)) continue;
      const int fd = i == 0 ? run.out.fd[0] : run.err.fd[0];
      Read read;
      // One chunk per round while the child runs, so a bound is checked however fast it writes;
      // all that is there once it has ended.
      do {
        read = readChunk(fd, *text[i]);
        if (text[i]->size() > limits.maxOutputBytes) return ChildOutcome::kTooMuchOutput;
      } while (ended && read == Read::kSome);
      run.open[i] = read != Read::kEnded;
    }
    if (ended) return ChildOutcome::kExited;
  }
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& arguments, std::string_view input,
                     const ChildLimits& limits, const Interruption& interrupted) {
  ChildResult result;
  Run run;
  run.input = input;
  if (arguments.empty()) {
    result.startError = "no program named";
    return result;
  }
  if (!run.in.open() || !run.out.open() || !run.err.open()) {
    result.startError = std::string("cannot make a pipe: ") + std::strerror(errno);
    return result;
  }
  for (int fd : {run.in.fd[1], run.out.fd[0], run.err.fd[0]})
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  pid_t pid = -1;
  if (const int spawned = spawnInGroup(arguments, run.in, run.out, run.err, pid); spawned != 0) {
    result.notFound = spawned == ENOENT;
    result.startError = std::strerror(spawned);
    return result;
  }
  writeInput(run);
  const ChildOutcome outcome = follow(run, pid, limits, interrupted, result);
  // The whole group, the leader included when a bound or the interruption cut it; the leader is
  // unreaped until here, so the group's id is still this run's.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.outcome = outcome;
  if (outcome == ChildOutcome::kExited) {
    if (WIFEXITED(status)) {
      result.exitStatus = WEXITSTATUS(status);
    } else {
      result.outcome = ChildOutcome::kKilledBySignal;
    }
  }
  return result;
}

}  // namespace platform
