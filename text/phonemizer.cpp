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

}  // namespace

PhonemizerOptions defaultPhonemizerOptions() {
  PhonemizerOptions options;
  if (const char* program = std::getenv("KAVEL_ESPEAK"); program != nullptr && *program != '\0')
    options.program = program;
  return options;
}

std::vector<std::string> phonemize(std::string_view input, Language language,
                                   const PhonemizerOptions& options, std::string& error) {
  error.clear();
  const std::string program = options.program;
  const std::string words(input);
  // -q: no sound; --ipa with '/' between the symbols of a word; "--" so that a text starting
  // with '-' is read as text.
  const char* voice = language == Language::kFrench ? "fr" : "en-us";
  const char* argv[] = {program.c_str(), "-q", "--ipa",       "--sep=/", "-v",
                        voice,           "--", words.c_str(), nullptr};
  Pipe out, err;
  if (!out.open() || !err.open()) {
    error = std::string("cannot make a pipe for espeak-ng: ") + std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr,
                                   const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  out.close(1);
  err.close(1);
  if (spawned != 0) {
    error = spawned == ENOENT
                ? "cannot run " + program + ": not found; install espeak-ng (scripts/install-deps)"
                : "cannot run " + program + ": " + std::strerror(spawned);
    return {};
  }

  const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  std::string stdoutText, stderrText;
  bool outOpen = true, errOpen = true, tooLong = false, timedOut = false;
  while ((outOpen || errOpen) && !tooLong) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[2] = {{outOpen ? out.fd[0] : -1, POLLIN, 0}, {errOpen ? err.fd[0] : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      std::string& into = i == 0 ? stdoutText : stderrText;
      into.append(chunk, size_t(got));
      tooLong = into.size() > options.maxOutputBytes;
    }
  }
  bool late = false;
  const int status = reap(pid, timedOut || tooLong || outOpen || errOpen, deadline, late);
  timedOut = timedOut || late;
  if (timedOut) {
    error =
        program + " took more than " + std::to_string(options.timeoutMs) + " ms and was stopped";
    return {};
  }
  if (tooLong) {
    error = program + " wrote more than " + std::to_string(options.maxOutputBytes) +
            " bytes and was stopped";
    return {};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error =
        program + (WIFEXITED(status) ? " failed with status " + std::to_string(WEXITSTATUS(status))
                                     : std::string(" was killed by a signal"));
    if (!stderrText.empty()) error += ": " + firstLine(stderrText);
    return {};
  }
  std::vector<std::string> clauses;
  size_t start = 0;
  while (start < stdoutText.size()) {
    size_t end = stdoutText.find('\n', start);
    if (end == std::string::npos) end = stdoutText.size();
    std::string line = stdoutText.substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    while (!line.empty() && line.front() == ' ') line.erase(0, 1);
    if (!line.empty()) clauses.push_back(line);
    start = end + 1;
  }
  if (clauses.empty()) error = program + " gave no phonemes for this text";
  return clauses;
}

}  // namespace text
