#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/event_loop.h"
#include "platform/message_box.h"
#include "platform/modal_box.h"
#include "platform/window_system.h"

namespace platform {
namespace {

std::mutex outputMutex;  // one box line at a time, never interleaved

void writeLine(FILE* stream, const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

void writeBoxLine(const char* caption, const char* text) {
  std::string shown = text;
  for (char& c : shown)
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  writeLine(stderr, std::string(caption) + ": " + shown + '\n');
}

// Signals the waiting asker when the last copy of the hand-off task is destroyed, whether the
// task ran or was dropped because the loop had ended.
class Completion {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return finished_; });
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    done_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
};

class FinishOnDestruction {
 public:
  explicit FinishOnDestruction(std::shared_ptr<Completion> completion)
      : completion_(std::move(completion)) {}
  FinishOnDestruction(const FinishOnDestruction&) = delete;
  FinishOnDestruction& operator=(const FinishOnDestruction&) = delete;
  ~FinishOnDestruction() { completion_->finish(); }

 private:
  std::shared_ptr<Completion> completion_;
};

void showBox(const char* caption, const char* text, BoxIcon icon) {
  if (!windowSystemOpen()) return;
  if (onMainThread()) {
    runModalBox(caption, text, icon);
    return;
  }
  auto completion = std::make_shared<Completion>();
  {
    auto signal = std::make_shared<FinishOnDestruction>(completion);
    runOnMainLoop([signal, caption = std::string(caption), text = std::string(text), icon] {
      runModalBox(caption.c_str(), text.c_str(), icon);
    });
  }
  completion->wait();
}

// The boxes posted without waiting that are queued or open, by caption and text: the same box is
// not stacked again while one is up.
std::mutex postedMutex;
std::set<std::string> postedBoxes;  // guarded by postedMutex

// Takes the box's place in postedBoxes; false when the same box is already there.
bool claimPostedBox(const std::string& key) {
  std::lock_guard lock(postedMutex);
  return postedBoxes.insert(key).second;
}

// Gives the place back when the last copy of the hand-off task goes, whether the box was shown or
// the task was dropped because the loop had ended.
class ReleaseOnDestruction {
 public:
  explicit ReleaseOnDestruction(std::string key) : key_(std::move(key)) {}
  ReleaseOnDestruction(const ReleaseOnDestruction&) = delete;
  ReleaseOnDestruction& operator=(const ReleaseOnDestruction&) = delete;
  ~ReleaseOnDestruction() {
    std::lock_guard lock(postedMutex);
    postedBoxes.erase(key_);
  }

 private:
  std::string key_;
};

}  // namespace

void postMessageBox(const char* caption, const char* text, BoxIcon icon) {
  writeBoxLine(caption, text);
  if (!windowSystemOpen()) return;
  std::string key = std::string(caption) + '\0' + text;
  if (!claimPostedBox(key)) return;
  auto release = std::make_shared<ReleaseOnDestruction>(std::move(key));
  runOnMainLoop([release, caption = std::string(caption), text = std::string(text), icon] {
    runModalBox(caption.c_str(), text.c_str(), icon);
  });
}

void showMessageBox(const char* caption, const char* text, BoxIcon icon) {
  writeBoxLine(caption, text);
  showBox(caption, text, icon);
}

void showHelpBox(const char* caption, const char* text) {
  if (!windowSystemOpen()) {
    writeLine(stdout, std::string(text) + '\n');
    return;
  }
  showMessageBox(caption, text, BoxIcon::kNone);
}

}  // namespace platform
