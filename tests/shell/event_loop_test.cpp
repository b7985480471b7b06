// The main loop's hand-offs in console mode (no display): tasks and boxes from other threads,
// and the quit request.
#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_box.h"
#include "platform/window_system.h"

namespace {

// Sets a flag when destroyed, to tell a task that was dropped from one that never existed.
class DestructionFlag {
 public:
  explicit DestructionFlag(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
  DestructionFlag(const DestructionFlag&) = delete;
  DestructionFlag& operator=(const DestructionFlag&) = delete;
  ~DestructionFlag() { *destroyed_ = true; }

 private:
  std::atomic<bool>* destroyed_;
};

// The one test of this program that runs the loop, which runs once per process.
TEST(EventLoop, RunsHandedTasksOnTheMainThreadInOrderAndEndsWithTheFirstQuitRequest) {
  unsetenv("DISPLAY");
  ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
  ASSERT_FALSE(platform::openWindowSystem());
  platform::prepareEventLoop();
  const std::thread::id mainThread = std::this_thread::get_id();

  std::vector<std::string> ran;  // written on the main thread only
  bool allOnMainThread = true;
  auto record = [&](const char* name) {
    return [&, name] {
      ran.push_back(name);
      allOnMainThread = allOnMainThread && std::this_thread::get_id() == mainThread;
    };
  };

  // Queued from another thread before the loop runs: kept, and run once it starts.
  std::thread early([&] {
    platform::runOnMainLoop(record("early 1"));
    platform::runOnMainLoop(record("early 2"));
  });
  early.join();
  EXPECT_TRUE(ran.empty());

  std::atomic<bool> unrunDestroyed{false};
  std::thread late;
  platform::runOnMainLoop([&] {
    ran.push_back("starts late thread");
    late = std::thread([&] {
      platform::runOnMainLoop(record("late"));
      std::promise<void> lateRan;
      platform::runOnMainLoop([&lateRan] { lateRan.set_value(); });
      lateRan.get_future().wait();
      // The first request wins; a task handed in after it never runs, but is destroyed.
      platform::postQuitRequest(7);
      platform::postQuitRequest(3);
      auto flag = std::make_shared<DestructionFlag>(&unrunDestroyed);
      platform::runOnMainLoop([flag, &ran] { ran.push_back("after quit"); });
    });
  });

  EXPECT_EQ(platform::runEventLoop(), 7);
  late.join();
  EXPECT_TRUE(allOnMainThread);
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[0], "early 1");
  EXPECT_EQ(ran[1], "early 2");
  EXPECT_EQ(ran[2], "starts late thread");
  EXPECT_EQ(ran[3], "late");
  EXPECT_TRUE(unrunDestroyed);  // dropped when the loop ended

  // Once the loop has ended, a handed-in task is destroyed at once without running.
  std::atomic<bool> droppedDestroyed{false};
  {
    auto flag = std::make_shared<DestructionFlag>(&droppedDestroyed);
    platform::runOnMainLoop([flag, &ran] { ran.push_back("after end"); });
  }
  EXPECT_TRUE(droppedDestroyed);
}

TEST(MessageBox, WithoutADisplayABoxFromAnyThreadIsItsStderrLineAndDoesNotWait) {
  unsetenv("DISPLAY");
  ASSERT_FALSE(platform::openWindowSystem());
  ::testing::internal::CaptureStderr();
  std::thread asker([] {
    platform::showMessageBox("Error", "Can't open I/O file\tx\ny", platform::BoxIcon::kError);
  });
  asker.join();
  platform::showMessageBox("Kavel", "plain", platform::BoxIcon::kNone);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: Can't open I/O file x y\nKavel: plain\n");
}

TEST(MessageBox, WithoutADisplayTheHelpTextGoesToStdoutExactly) {
  unsetenv("DISPLAY");
  ASSERT_FALSE(platform::openWindowSystem());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  platform::showHelpBox("Kavel Help", "a\n\tb");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a\n\tb\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
