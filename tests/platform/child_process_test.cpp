// The child-process runner against a real program (child_standin, built beside this test): the
// arguments, the input and outputs, every way a run ends, and no process of a run left behind.
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

using platform::ChildOutcome;
using platform::runChild;

// The stand-in program, beside this test.
std::string standinPath() {
#ifdef _WIN32
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, length);
  return path.substr(0, path.find_last_of('\\') + 1) + "child_standin.exe";
#else
  return KAVEL_CHILD_STANDIN;
#endif
}

std::vector<std::string> standin(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), standinPath());
  return arguments;
}

std::string temporaryPath(const std::string& name) {
#ifdef _WIN32
  const unsigned long self = GetCurrentProcessId();
#else
  const unsigned long self = static_cast<unsigned long>(getpid());
#endif
  return (std::filesystem::temp_directory_path() /
          ("kavel-child-" + name + "-" + std::to_string(self)))
      .string();
}

bool running(long pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (process == nullptr) return false;
  DWORD code = 0;
  const bool active = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return active;
#else
  // A killed process whose parent has ended may stay a zombie until it is reaped: it runs no more.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string fields;
  if (!std::getline(stat, fields)) return false;
  const size_t state = fields.rfind(')');
  return state != std::string::npos && state + 2 < fields.size() && fields[state + 2] != 'Z';
#endif
}

// Waits, without bound on the figure, until `pid` no longer runs; false after 20 s.
bool ends(long pid) {
  for (int i = 0; i < 2000 && running(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !running(pid);
}

long readPid(const std::string& path) {
  long pid = -1;
  std::ifstream(path) >> pid;
  std::remove(path.c_str());
  return pid;
}

TEST(ChildProcess, ArgumentsAndInputReachTheProgramAndItsOutputsComeBack) {
  // Each argument whole, whatever a shell or Windows' command-line splitting makes of it:
  // spaces, quotes, backslashes before a quote and at the end of a quoted argument.
  const std::vector<std::string> arguments = {
      "a b", "", "$(x) `y` | ;", "\"q\" \\", "dir with space\\", "a\\\\\"b", "tab\there", "%PATH%"};
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const auto run = runChild(standin(command), "", {});
  EXPECT_EQ(run.outcome, ChildOutcome::kExited);
  EXPECT_EQ(run.exitStatus, 0);
  std::string expected;
  for (const std::string& argument : arguments) expected += "[" + argument + "]\n";
  EXPECT_EQ(run.output, expected);
  // An input far larger than a pipe holds is written while the output is read.
  std::string input(300 * 1024, 'x');
  for (size_t i = 0; i < input.size(); i += 61) input[i] = '\n';
  const auto copied = runChild(standin({"cat"}), input, {5000, 1024 * 1024});
  EXPECT_EQ(copied.outcome, ChildOutcome::kExited);
  EXPECT_EQ(copied.output, input);
  // One that ends without reading it ends the run as usual.
  const auto unread = runChild(standin({"fail", "3", "no input wanted"}), input, {});
  EXPECT_EQ(unread.outcome, ChildOutcome::kExited);
  EXPECT_EQ(unread.exitStatus, 3);
  EXPECT_EQ(unread.errors, "no input wanted\n");
}

TEST(ChildProcess, EachBoundEndsTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int timeoutMs;
    ChildOutcome outcome;
  };
  const Case cases[] = {
      {"time", {"sleep", "30000"}, 200, ChildOutcome::kTimedOut},
      {"output", {"flood"}, 5000, ChildOutcome::kTooMuchOutput},
      // Standard output passes the bound and closes while standard error is still read: the
      // bound holds, even though the program then ends with 0.
      {"output then exit", {"flood-then-exit", "300000"}, 5000, ChildOutcome::kTooMuchOutput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = runChild(standin(c.arguments), "", {c.timeoutMs, 256 * 1024});
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_LE(run.output.size(), 256 * 1024 + 4096u);
  }
  const auto missing = runChild({"kavel-no-such-program"}, "", {});
  EXPECT_EQ(missing.outcome, ChildOutcome::kNotStarted);
  EXPECT_TRUE(missing.notFound);
}

TEST(ChildProcess, TheInterruptionEndsTheRun) {
  int asked = 0;
  const auto run =
      runChild(standin({"sleep", "30000"}), "", {30000, 1024}, [&asked] { return ++asked == 3; });
  EXPECT_EQ(run.outcome, ChildOutcome::kInterrupted);
  EXPECT_EQ(asked, 3);
}

TEST(ChildProcess, NoProcessOfTheRunIsLeftBehind) {
  // The program starts a process that holds its outputs and ends: the run ends with it and the
  // process it started is ended too. Then the same when the time bound ends the program.
  struct Case {
    const char* name;
    std::string sleepMs;
    ChildOutcome outcome;
  };
  for (const Case& c : {Case{"ends by itself", "0", ChildOutcome::kExited},
                        Case{"timed out", "30000", ChildOutcome::kTimedOut}}) {
    SCOPED_TRACE(c.name);
    const std::string pidFile = temporaryPath("pid");
    const auto run = runChild(standin({"spawn", pidFile, c.sleepMs}), "", {2000, 1024});
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(run.output, "done\n");
    const long pid = readPid(pidFile);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ends(pid)) << "process " << pid << " still runs";
  }
}

}  // namespace
