// Asks for a message box from a thread other than the main one, before the main loop runs, and
// reports on stdout when the asking thread has got its answer. The window tests drive it.
//   shell_box_probe   a main window "Box Probe"; the box "Probe Box" with the error icon
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/event_loop.h"
#include "platform/main_window.h"
#include "platform/message_box.h"
#include "platform/window_system.h"

namespace {

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void onCommand(platform::WindowCommand command) {
  if (command != platform::WindowCommand::kCancel) platform::postQuitRequest(3);
}

}  // namespace

int main() {
  if (!platform::openWindowSystem()) {
    say("no display");
    return 2;
  }
  platform::prepareEventLoop();
  std::thread asker([] {
    say("asking");
    platform::showMessageBox("Probe Box", "Asked for on another thread.",
                             platform::BoxIcon::kError);
    say("answered");
    platform::postQuitRequest(0);
  });
  // Gives the asker time to hand its box in before the loop runs: the box must wait for the loop
  // and appear once the main window is shown.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  platform::MainWindowDescription description{"Box Probe",      0, 0, 120, 30, "&Quit", 12, nullptr,
                                              "kavel-box-probe"};
  if (!platform::createMainWindow(description, onCommand)) return 2;
  platform::showMainWindow();
  say("window shown");
  int exitCode = platform::runEventLoop();
  asker.join();
  platform::destroyMainWindow();
  return exitCode;
}
