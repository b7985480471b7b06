// A process whose delivery thread is inside a callback still ends at once with its exit code,
// whether the program returns from main or a peer's Die ends it. Ports 23400-23419.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "bus_harness.h"

extern char** environ;

namespace ivytest {
namespace {

constexpr int kPortBase = 23400;

// Runs the helper with `mode`, blocks its delivery thread with a message, lets `end` act, and
// returns the helper's exit status, or -1 when it did not end within `limit`.
int runHelper(int port, const char* mode, const std::function<void(Ivy&)>& end,
              std::chrono::milliseconds limit = 5s) {
  Recorder recorder;
  Ivy tester("Tester", "", &recorder, false);
  tester.BindMsg("^Helper Ready$", recorder.binding("ready"));
  tester.start(busAt(port).c_str());
  std::string helper = std::string(KAVEL_BIN_DIR) + "/ivy_exit_helper";
  std::string portText = std::to_string(port);
  char* args[] = {helper.data(), portText.data(), const_cast<char*>(mode), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, helper.c_str(), nullptr, nullptr, args, environ) != 0) return -2;
  EXPECT_TRUE(recorder.waitFor("ready"));
  EXPECT_EQ(tester.SendMsg("block"), 1);
  std::this_thread::sleep_for(100ms);  // the helper is inside its callback by now
  end(tester);
  auto giveUp = Clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > giveUp) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ProcessExit, ReturnFromMainEndsAtOnceWhileACallbackRuns) {
  EXPECT_EQ(runHelper(kPortBase + 1, "exit", [](Ivy&) {}), 7);
}

TEST(ProcessExit, DieWithoutAHookEndsWithZeroWhileACallbackRuns) {
  EXPECT_EQ(runHelper(kPortBase + 2, "die",
                      [](Ivy& tester) { EXPECT_EQ(tester.SendDieMsg("Helper"), 1); }),
            0);
}

}  // namespace
}  // namespace ivytest
