// The program's main window: one captioned window holding one push button that fills it. On
// Windows it is the dialog template of the program's resources; on X11 it is built from the
// description. In console mode (no display) there is no window and showing it writes one line to
// stderr saying so and how to end the program.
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
  const char* buttonLabel;  // '&' marks the mnemonic
  int buttonLabelSize;      // pixels
  // The program icon as resources::loadIcon gives it: a 32 by 32 XPM (copied) on X11, an icon
  // handle on Windows. May be null.
  const void* icon;
  const char* windowClass;  // the X class name, for window managers
  // Windows: the module holding the dialog template `templateId`, which gives the caption, size,
  // place and button; the fields above other than the icon are then the template's business.
  // Template 0: a template made from the fields above.
  const void* module = nullptr;
  int templateId = 0;
};

// Creates the window (hidden) and returns whether that worked. The texts are copied. `handler`
// runs on the main thread, from the event loop. Main thread only; one window at a time.
bool createMainWindow(const MainWindowDescription& description, WindowCommandHandler handler);

// Shows the window created last, at its place, and lets the window system draw it.
void showMainWindow();

// Destroys the window; nothing is reported to the handler any more.
void destroyMainWindow();

}  // namespace platform
