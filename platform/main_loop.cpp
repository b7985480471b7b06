#include "platform/main_loop.h"

#include <atomic>
#include <climits>
#include <deque>
#include <mutex>

#include "platform/event_loop.h"

namespace platform {
namespace main_loop {
namespace {

constexpr int kNoQuit = INT_MIN;

// A lock-free atomic only, so a signal handler may touch it.
std::atomic<int> pendingQuit{kNoQuit};
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex queueMutex;
std::deque<std::function<void()>> queuedTasks;  // guarded by queueMutex
LoopState loopState = LoopState::kNotStarted;   // guarded by queueMutex

}  // namespace

void requestQuit(int exitCode) {
  int expected = kNoQuit;
  pendingQuit.compare_exchange_strong(expected, exitCode);
  wakeMainLoop();
}

int quitCode() {
  const int code = pendingQuit.load();
  return code == kNoQuit ? 0 : code;
}

// Runs queued tasks one at a time, each outside the lock. A task may itself wait on a box, whose
// nested loop comes back here; taking one task at a time keeps them in order.
void runPendingTasks() {
  while (!quitRequested()) {
    std::function<void()> task;
    {
      std::lock_guard lock(queueMutex);
      if (loopState != LoopState::kRunning || queuedTasks.empty()) return;
      task = std::move(queuedTasks.front());
      queuedTasks.pop_front();
    }
    if (task) task();
  }
}

void setLoopState(LoopState state) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queueMutex);
    loopState = state;
    if (state == LoopState::kEnded) dropped.swap(queuedTasks);
  }
}

}  // namespace main_loop

void postQuitRequest(int exitCode) {
  main_loop::ensureWakeUp();
  main_loop::requestQuit(exitCode);
}

bool quitRequested() { return main_loop::pendingQuit.load() != main_loop::kNoQuit; }

void runOnMainLoop(std::function<void()> task) {
  main_loop::ensureWakeUp();
  {
    std::unique_lock lock(main_loop::queueMutex);
    if (main_loop::loopState == main_loop::LoopState::kEnded) {
      lock.unlock();
      return;  // `task` is destroyed here, on the caller's thread
    }
    main_loop::queuedTasks.push_back(std::move(task));
  }
  main_loop::wakeMainLoop();
}

}  // namespace platform
