// espeak-ng as a separate program: an argument vector, no shell, bounded time and output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "text/text_speech.h"

extern char** environ;

namespace text {

namespace {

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

// The first line of `text`, for a one-line report.
std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.size() > 200 ? line.substr(0, 200) : line;
}

using Clock = std::chrono::steady_clock;

// What is written ahead into the input pipe: well below the smallest pipe buffer Linux gives.
constexpr size_t kMaxInputBytes = 16 * 1024;

// Waits for the child until `deadline` (killing it then, or at once when `kill` is set); returns
// its wait status and sets `late` when it had to be killed at the deadline.
int reap(pid_t pid, bool kill, Clock::time_point deadline, bool& late) {
  int status = 0;
  if (!kill) {
    // A program that closed its output may still run: it gets until the deadline to end.
    for (;;) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) return status;
      if (Clock::now() >= deadline) break;
      usleep(1000);
    }
    late = true;
  }
  ::kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Starts `argv[0]` with standard input from the read end of `in` and its output into the pipes'
// write ends (each closed here once the child has it); returns 0 or the spawn error.
int spawn(const char* const* argv, Pipe& in, Pipe& out, Pipe& err, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  const int spawned =
      posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  in.close(0);
  out.close(1);
  err.close(1);
  return spawned;
}

// What the child wrote, read until both pipes end, the deadline passes or one output passes
// `maxBytes`.
struct Output {
  std::string text[2];  // standard output, standard error
  bool open[2] = {true, true};
  bool timedOut = false, tooLong = false;
};

Output readOutput(Pipe& out, Pipe& err, Clock::time_point deadline, size_t maxBytes) {
  Output o;
  const int fd[2] = {out.fd[0], err.fd[0]};
  while ((o.open[0] || o.open[1]) && !o.tooLong) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      o.timedOut = true;
      break;
    }
    pollfd fds[2] = {{o.open[0] ? fd[0] : -1, POLLIN, 0}, {o.open[1] ? fd[1] : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(fd[i], chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        o.open[i] = false;
        continue;
      }
      o.text[i].append(chunk, size_t(got));
      o.tooLong = o.text[i].size() > maxBytes;
    }
  }
  return o;
}

// The non-empty lines of `text`, spaces and CR trimmed.
std::vector<std::string> clauseLines(const std::string& text) {
  std::vector<std::string> clauses;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    while (!line.empty() && line.front() == ' ') line.erase(0, 1);
    if (!line.empty()) clauses.push_back(line);
    start = end + 1;
  }
  return clauses;
}

}  // namespace

PhonemizerOptions defaultPhonemizerOptions() {
  PhonemizerOptions options;
  if (const char* program = std::getenv("KAVEL_ESPEAK"); program != nullptr && *program != '\0')
    options.program = program;
  return options;
}

std::vector<std::string> phonemize(std::string_view input, Language language,
                                   const PhonemizerOptions& options, std::string& error) {
  const std::string& program = options.program;
  // -q: no sound; --ipa with '/' between the symbols of a word; the text on standard input,
  // where each line is a clause of its own.
  const char* voice = language == Language::kFrench ? "fr" : "en-us";
  const char* argv[] = {program.c_str(), "-q", "--ipa", "--sep=/", "-v", voice, "--stdin", nullptr};
  if (input.size() >= kMaxInputBytes) {
    error = "the text for espeak-ng has " + std::to_string(input.size()) + " bytes; at most " +
            std::to_string(kMaxInputBytes - 1) + " are handed over";
    return {};
  }
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    error = std::string("cannot make a pipe for espeak-ng: ") + std::strerror(errno);
    return {};
  }
  // The whole input fits the pipe's buffer, so it is written before the child exists: no wait,
  // and no broken pipe whatever the child does.
  const std::string lines = std::string(input) + "\n";
  if (write(in.fd[1], lines.data(), lines.size()) != ssize_t(lines.size())) {
    error = std::string("cannot hand the text to espeak-ng: ") + std::strerror(errno);
    return {};
  }
  in.close(1);
  pid_t pid = -1;
  if (const int spawned = spawn(argv, in, out, err, pid); spawned != 0) {
    error = spawned == ENOENT
                ? "cannot run " + program + ": not found; install espeak-ng (scripts/install-deps)"
                : "cannot run " + program + ": " + std::strerror(spawned);
    return {};
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  Output o = readOutput(out, err, deadline, options.maxOutputBytes);
  bool late = false;
  const int status = reap(pid, o.timedOut || o.tooLong || o.open[0] || o.open[1], deadline, late);
  if (o.timedOut || late) {
    error =
        program + " took more than " + std::to_string(options.timeoutMs) + " ms and was stopped";
  } else if (o.tooLong) {
    error = program + " wrote more than " + std::to_string(options.maxOutputBytes) +
            " bytes and was stopped";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error =
        program + (WIFEXITED(status) ? " failed with status " + std::to_string(WEXITSTATUS(status))
                                     : std::string(" was killed by a signal"));
    if (!o.text[1].empty()) error += ": " + firstLine(o.text[1]);
  } else {
    std::vector<std::string> clauses = clauseLines(o.text[0]);
    error = clauses.empty() ? program + " gave no phonemes for this text" : "";
    return clauses;
  }
  return {};
}

}  // namespace text
