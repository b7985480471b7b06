// The Windows main loop's hand-offs under wine: tasks from other threads run on the main thread in
// order, also while a box is up; the first quit request wins, ends the box the main thread waits
// on, and ends the loop; tasks handed in after it are dropped.
#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_box.h"
#include "platform/window_system.h"

namespace {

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
TEST(EventLoop, TasksRunInOrderAlsoUnderABoxAndTheFirstQuitRequestEndsBoxAndLoop) {
  ASSERT_TRUE(platform::openWindowSystem());  // Windows always has a desktop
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

  std::thread early([&] {
    platform::runOnMainLoop(record("early 1"));
    platform::runOnMainLoop(record("early 2"));
  });
  early.join();
  EXPECT_TRUE(ran.empty());

  std::atomic<bool> unrunDestroyed{false};
  std::thread late;
  platform::runOnMainLoop([&] {
    ran.push_back("box up");
    late = std::thread([&] {
      // Handed in while the main thread waits on the box: run by the box's own loop.
      std::promise<void> lateRan;
      platform::runOnMainLoop(record("under the box"));
      platform::runOnMainLoop([&lateRan] { lateRan.set_value(); });
      lateRan.get_future().wait();
      platform::postQuitRequest(7);
      platform::postQuitRequest(3);
      auto flag = std::make_shared<DestructionFlag>(&unrunDestroyed);
      platform::runOnMainLoop([flag, &ran] { ran.push_back("after quit"); });
    });
    platform::showMessageBox("Loop Box", "Waits for the quit request.", platform::BoxIcon::kNone);
    ran.push_back("box ended");
  });

  EXPECT_EQ(platform::runEventLoop(), 7);
  late.join();
  EXPECT_TRUE(allOnMainThread);
  const std::vector<std::string> expected{"early 1", "early 2", "box up", "under the box",
                                          "box ended"};
  EXPECT_EQ(ran, expected);
  EXPECT_TRUE(unrunDestroyed);

  std::atomic<bool> droppedDestroyed{false};
  {
    auto flag = std::make_shared<DestructionFlag>(&droppedDestroyed);
    platform::runOnMainLoop([flag, &ran] { ran.push_back("after end"); });
  }
  EXPECT_TRUE(droppedDestroyed);
  EXPECT_EQ(ran.size(), expected.size());
}

}  // namespace
