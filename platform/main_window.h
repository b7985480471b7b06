// The program's main window, the stand-in for a dialog-template window: one captioned window
// holding one push button that fills it. In console mode (no display) there is no window and
// showing it writes one line to stderr saying so and how to end the program.
#pragma once

namespace platform {

// What the window reports to its owner. kExit: the button was pressed (click, Enter, its
// mnemonic key). kCancel: Escape was pressed. kClose: the window's close command (the window
// manager's close, Alt+F4).
enum class WindowCommand { kExit, kCancel, kClose };
using WindowCommandHandler = void (*)(WindowCommand command);

struct MainWindowDescription {
  const char* caption;
  int x, y, width, height;
  const char* buttonLabel;     // '&' marks the mnemonic
  int buttonLabelSize;         // pixels
  const char* const* iconXpm;  // may be null; otherwise a 32 by 32 XPM, copied
  const char* windowClass;     // the X class name, for window managers
};

// Creates the window (hidden) and returns whether that worked. The texts are copied. `handler`
// runs on the main thread, from the event loop. Main thread only; one window at a time.
bool createMainWindow(const MainWindowDescription& description, WindowCommandHandler handler);

// Shows the window created last, at its place, and lets the window system draw it.
void showMainWindow();

// Destroys the window; nothing is reported to the handler any more.
void destroyMainWindow();

}  // namespace platform
