// Console mode on a real terminal (a pseudo-terminal): "e" and the end of input end the agent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound for start-up and for a normal end; waits return as soon as the awaited thing
// happens, so a passing test doesn't spend it.
constexpr auto kPatience = std::chrono::seconds(20);  // sanitizer builds start slowly

// The agent started on a terminal of its own, in a working folder of its own, without a display.
class TerminalAgent {
 public:
  explicit TerminalAgent(int busPort) {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char folder[] = "/tmp/kavel-terminal-XXXXXX";
    if (mkdtemp(folder) != nullptr) workFolder_ = folder;
    std::filesystem::create_directories(workFolder_ / "Pho");
    std::filesystem::copy_file(KAVEL_SOURCE_DIR "/resources/Pho/silence.pho",
                               workFolder_ / "Pho/silence.pho");
    std::string bus = "127.255.255.255:" + std::to_string(busPort);
    // The child gets the new terminal as its stdin, stdout and stderr, while the parent keeps the
    // master end, through which it types and reads. The child sees 0 here and the parent sees the
    // child's id.
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // _exit skips the exit handlers and buffered output that the child copied from the test
      // process. The codes 126 and 127 tell a failed change of folder from a failed start of the
      // program.
      if (chdir(workFolder_.c_str()) != 0) _exit(126);
      unsetenv("DISPLAY");
      execl(KAVEL_BIN_DIR "/kavel", "kavel", "-b", bus.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  ~TerminalAgent() {
    // After waitForExit has collected the child, its id may belong to another process, so no
    // signal may be sent to it.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    // The overload with an error code reports failure without throwing, which matters inside a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(workFolder_, ignored);
  }

  // True says only that the fork worked. If the program could not be run, that shows later, as
  // output that ends or as exit status 127.
  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Reads what the agent writes to its terminal until `text` has appeared.
  bool waitForOutput(const std::string& text) {
    auto deadline = Clock::now() + kPatience;
    // The search covers everything read so far, so a text split over two reads is still found, and
    // one that came earlier counts at once.
    while (output_.find(text) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      pollfd fd{master_, POLLIN, 0};
      // The 50 ms limit brings the loop back to the deadline check even when the agent writes
      // nothing.
      if (poll(&fd, 1, 50) <= 0) continue;
      char bytes[512];
      ssize_t count = read(master_, bytes, sizeof bytes);
      // On Linux, reading the master fails once the other side is closed, so an agent that dies
      // early ends the wait without using up the deadline.
      if (count <= 0) return false;
      output_.append(bytes, static_cast<size_t>(count));
    }
    return true;
  }

  void type(const std::string& keys) {
    ssize_t written = write(master_, keys.data(), keys.size());
    ASSERT_EQ(written, static_cast<ssize_t>(keys.size()));
  }

  // The exit status, or -1 when the agent has not ended in time.
  int waitForExit(std::chrono::milliseconds patience) {
    auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A death by signal becomes 128 plus its number, for example 137 for SIGKILL (9), so it
        // can't pass for exit status 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  const std::string& output() const { return output_; }

 private:
  std::filesystem::path workFolder_;
  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string output_;
};

// Kept as one line because a terminal normally turns a newline into carriage return and newline,
// which would break the plain search in waitForOutput.
const char kNotice[] =
    "Kavel 1.2: no display (DISPLAY is unset or cannot be opened), so it runs without a window; "
    "end it with Ctrl+C or SIGTERM, or type e and Enter, or end the input (Ctrl+D).";

TEST(ConsoleTerminal, ALineStartingWithEEndsWithZero) {
  const std::pair<const char*, int> cases[] = {{"e\n", 24180}, {"E\n", 24181}, {"exit\n", 24182}};
  for (const auto& [keys, port] : cases) {
    SCOPED_TRACE(keys);
    TerminalAgent agent(port);
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(agent.waitForOutput(kNotice)) << agent.output();
    agent.type(keys);
    EXPECT_EQ(agent.waitForExit(kPatience), 0) << agent.output();
  }
}

TEST(ConsoleTerminal, OtherLinesAreIgnored) {
  TerminalAgent agent(24183);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.waitForOutput(kNotice)) << agent.output();
  // The three lines contain an e that is not first, have a space and an x before the e, and are
  // empty.
  agent.type("hello\n xe\n\n");
  // Here -1 is the wanted result: the agent is still running after half a second. It has not been
  // collected, so the second waitForExit can still get its status.
  EXPECT_EQ(agent.waitForExit(std::chrono::milliseconds(500)), -1) << agent.output();
  agent.type("e\n");
  EXPECT_EQ(agent.waitForExit(kPatience), 0) << agent.output();
}

TEST(ConsoleTerminal, EndOfInputEndsWithZero) {
  TerminalAgent agent(24184);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.waitForOutput(kNotice)) << agent.output();
  agent.type("\x04");  // Ctrl+D at the start of a line
  EXPECT_EQ(agent.waitForExit(kPatience), 0) << agent.output();
}

}  // namespace
