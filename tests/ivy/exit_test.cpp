// A process whose delivery thread is inside a callback still ends at once with its exit code,
// whether the program returns from main or a peer's Die ends it. Ports 23400-23419.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "bus_harness.h"

extern char** environ;

namespace ivytest {
namespace {

constexpr int kPortBase = 23400;

// Runs the helper with `mode`, blocks its delivery thread with a message, lets `end` act, and
// returns the helper's exit status, or -1 when it did not end within `limit`; `output` gets what
// it wrote to its standard output.
int runHelper(int port, const char* mode, const std::function<void(Ivy&)>& end,
              std::string* output = nullptr, std::chrono::milliseconds limit = 5s) {
  Recorder recorder;
  Ivy tester("Tester", "", &recorder, false);
  tester.BindMsg("^Helper Ready$", recorder.binding("ready"));
  tester.start(busAt(port).c_str());
  std::string helper = std::string(KAVEL_BIN_DIR) + "/ivy_exit_helper";
  std::string portText = std::to_string(port);
  char* args[] = {helper.data(), portText.data(), const_cast<char*>(mode), nullptr};
  char outputPath[] = "/tmp/ivy_exit_test_XXXXXX";
  int outputFd = mkstemp(outputPath);
  if (outputFd < 0) return -2;
  unlink(outputPath);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
  pid_t pid;
  int spawned = posix_spawn(&pid, helper.c_str(), &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -2;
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
  if (output) {
    char text[4096];
    ssize_t got = pread(outputFd, text, sizeof text, 0);
    output->assign(text, got > 0 ? static_cast<size_t>(got) : 0);
  }
  close(outputFd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ProcessExit, ReturnFromMainEndsAtOnceWhileACallbackRuns) {
  EXPECT_EQ(runHelper(kPortBase + 1, "exit", [](Ivy&) {}), 7);
}

// Ended from the I/O thread while the program's own threads run: no static destructor may run
// under them, and what the program printed still reaches its output.
TEST(ProcessExit, DieWithoutAHookEndsWithZeroWhileACallbackRuns) {
  std::string output;
  EXPECT_EQ(runHelper(
                kPortBase + 2, "die",
                [](Ivy& tester) { EXPECT_EQ(tester.SendDieMsg("Helper"), 1); }, &output),
            0);
  EXPECT_EQ(output, "in callback\nprinted, not flushed\n");
}

// CPU seconds the process has used so far, or -1.
double cpuSeconds(pid_t pid) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (file == nullptr) return -1;
  char text[1024] = {};
  size_t got = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  std::string stat(text, got);
  size_t field = stat.rfind(')');  // after the command name, fields 3 onwards
  if (field == std::string::npos) return -1;
  std::istringstream rest(stat.substr(field + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) rest >> skip;
  long user = 0, system = 0;
  rest >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Connections waiting beyond the descriptors the process may open leave the listener readable;
// the library must wait for descriptors, not ask again and again. A spinning loop would use a
// whole CPU second per second; an idle one next to none.
TEST(ProcessExit, OutOfDescriptorsTheLoopDoesNotSpin) {
  int port = kPortBase + 3;
  RawPeer ear;
  ear.hear(port);
  std::string helper = std::string(KAVEL_BIN_DIR) + "/ivy_exit_helper";
  std::string portText = std::to_string(port);
  char* args[] = {helper.data(), portText.data(), const_cast<char*>("fds"), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, args, environ), 0);
  auto hello = ear.nextHello();
  ASSERT_TRUE(hello);
  int helperPort = std::stoi(hello->substr(2));
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 48; ++i) {
    peers.push_back(std::make_unique<RawPeer>());
    EXPECT_TRUE(peers.back()->connectTo(helperPort));
  }
  std::this_thread::sleep_for(300ms);
  double before = cpuSeconds(pid);
  std::this_thread::sleep_for(1s);
  double used = cpuSeconds(pid) - before;
  EXPECT_GE(before, 0);
  EXPECT_LT(used, 0.5);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace ivytest
