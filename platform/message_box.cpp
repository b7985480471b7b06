#include "platform/message_box.h"

#include <FL/Fl.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/event_loop.h"
#include "platform/window_system.h"

namespace platform {
namespace {

constexpr int kMargin = 14;
constexpr int kIconSize = 32;
constexpr int kButtonWidth = 80;
constexpr int kButtonHeight = 26;
constexpr int kMinimumWidth = 180;
constexpr int kMaximumTextWidth = 560;  // longer lines wrap
constexpr Fl_Font kTextFont = FL_HELVETICA;
constexpr Fl_Fontsize kTextSize = 14;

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

// The box's text, drawn as it is: no '@' symbols and no '&' mnemonics, tabs to 8-column stops.
class BoxText : public Fl_Widget {
 public:
  BoxText(int x, int y, int w, int h, const char* text) : Fl_Widget(x, y, w, h), text_(text) {}
  void draw() override {
    draw_box(FL_FLAT_BOX, color());
    fl_font(kTextFont, kTextSize);
    fl_color(FL_FOREGROUND_COLOR);
    fl_draw(text_.c_str(), x(), y(), w(), h(), FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP,
            nullptr, 0);
  }

 private:
  std::string text_;
};

// The error icon: a red disc with a white cross.
class ErrorIcon : public Fl_Widget {
 public:
  ErrorIcon(int x, int y) : Fl_Widget(x, y, kIconSize, kIconSize) {}
  void draw() override {
    draw_box(FL_FLAT_BOX, parent()->color());
    fl_color(fl_rgb_color(200, 30, 30));
    fl_pie(x(), y(), w(), h(), 0, 360);
    fl_color(FL_WHITE);
    fl_line_style(FL_SOLID | FL_CAP_ROUND, 4);
    int inset = w() / 3;
    fl_line(x() + inset, y() + inset, x() + w() - inset, y() + h() - inset);
    fl_line(x() + w() - inset, y() + inset, x() + inset, y() + h() - inset);
    fl_line_style(0);
  }
};

void measureText(const char* text, int& width, int& height) {
  fl_font(kTextFont, kTextSize);
  width = 0;
  height = 0;
  fl_measure(text, width, height, 0);
  if (width > kMaximumTextWidth) {
    width = kMaximumTextWidth;
    height = 0;
    fl_measure(text, width, height, 0);
  }
}

void hideWindow(Fl_Widget* widget, void*) {
  Fl_Window* window = widget->as_window() ? widget->as_window() : widget->window();
  window->hide();
}

// Main thread only, with the window system open.
void runModalBox(const char* caption, const char* text, BoxIcon icon) {
  int textWidth, textHeight;
  measureText(text, textWidth, textHeight);
  int iconWidth = icon == BoxIcon::kError ? kIconSize + kMargin : 0;
  int width = std::max(kMinimumWidth, kMargin + iconWidth + textWidth + kMargin);
  int bodyHeight = std::max(textHeight, icon == BoxIcon::kError ? kIconSize : 0);
  int height = kMargin + bodyHeight + kMargin + kButtonHeight + kMargin;

  auto box = std::make_unique<Fl_Window>(width, height);
  box->copy_label(caption);
  if (icon == BoxIcon::kError) new ErrorIcon(kMargin, kMargin);
  new BoxText(kMargin + iconWidth, kMargin, textWidth, std::max(textHeight, 1), text);
  auto* ok = new Fl_Return_Button((width - kButtonWidth) / 2, height - kMargin - kButtonHeight,
                                  kButtonWidth, kButtonHeight, "OK");
  ok->callback(hideWindow);
  box->end();
  box->callback(hideWindow);  // the close command and Escape dismiss it, as OK does
  box->set_modal();
  box->position((Fl::w() - width) / 2, (Fl::h() - height) / 2);
  box->show();
  while (box->shown() && !quitRequested()) Fl::wait();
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
