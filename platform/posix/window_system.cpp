#include "platform/window_system.h"

#include <FL/Fl.H>
#include <FL/x.H>
#include <X11/Xlib.h>

#include <atomic>
#include <thread>

namespace platform {
namespace {
std::atomic<bool> displayOpen{false};
std::atomic<std::thread::id> mainThread{};
}  // namespace

bool openWindowSystem() {
  mainThread = std::this_thread::get_id();
  // FLTK's own open calls exit(1) on failure; a probe connection tells first whether the display
  // named by DISPLAY can be reached. It is closed only after FLTK has installed its X handlers.
  Display* probe = XOpenDisplay(nullptr);
  if (probe == nullptr) return false;
  fl_open_display();
  XCloseDisplay(probe);
  displayOpen = true;
  return true;
}

bool windowSystemOpen() { return displayOpen; }

bool onMainThread() { return mainThread.load() == std::this_thread::get_id(); }

}  // namespace platform
