#include "platform/main_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Pixmap.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/window_system.h"

namespace platform {
namespace {

constexpr int kSmallIconSize = 16;

struct MainWindowState {
  std::unique_ptr<Fl_Window> window;
  WindowCommandHandler handler = nullptr;
  std::string caption;
};

MainWindowState* current = nullptr;  // main thread only

void report(WindowCommand command) {
  if (current != nullptr && current->handler != nullptr) current->handler(command);
}

void onButton(Fl_Widget*, void*) { report(WindowCommand::kExit); }

// FLTK calls the window's callback both for the close command and for an Escape that no widget
// took; the two are told apart here and reported as what they are.
void onWindow(Fl_Widget*, void*) {
  bool escape = Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape;
  report(escape ? WindowCommand::kCancel : WindowCommand::kClose);
}

// The icon in both sizes the window system asks for: the picture itself and a half-size copy.
void setIcon(Fl_Window& window, const char* const* xpm) {
  if (xpm == nullptr) return;
  Fl_Pixmap pixmap(xpm);
  if (pixmap.w() <= 0 || pixmap.h() <= 0) return;
  Fl_RGB_Image large(&pixmap, FL_GRAY);
  std::unique_ptr<Fl_Image> small(large.copy(kSmallIconSize, kSmallIconSize));
  const Fl_RGB_Image* icons[] = {&large, static_cast<Fl_RGB_Image*>(small.get())};
  window.icons(icons, small ? 2 : 1);  // FLTK keeps copies
}

// FLTK places a window by its client area (static gravity) and, on mapping, moves a framed window
// at the screen's edge inwards by a guessed frame of 1 by 20 pixels. The window is meant to have
// its outer corner at its place: with north-west gravity a window manager puts the corner of its
// frame there, and without a window manager the client area starts there.
void placeOuterCorner(Fl_Window& window, int x, int y) {
  ::Window xid = fl_xid(&window);
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) return;
  long supplied = 0;
  if (!XGetWMNormalHints(fl_display, xid, hints, &supplied)) hints->flags = 0;
  hints->flags |= USPosition | PWinGravity;
  hints->x = x;
  hints->y = y;
  hints->win_gravity = NorthWestGravity;
  XSetWMNormalHints(fl_display, xid, hints);
  XFree(hints);
  XMoveWindow(fl_display, xid, x, y);
}

void printConsoleNotice(const std::string& caption) {
  bool terminal = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
  std::fprintf(stderr,
               "%s: no display (DISPLAY is unset or cannot be opened), so it runs without a "
               "window; end it with Ctrl+C or SIGTERM%s.\n",
               caption.c_str(), terminal ? ", or type e and Enter, or end the input (Ctrl+D)" : "");
  std::fflush(stderr);
}

}  // namespace

bool createMainWindow(const MainWindowDescription& description, WindowCommandHandler handler) {
  destroyMainWindow();
  auto state = std::make_unique<MainWindowState>();
  state->handler = handler;
  state->caption = description.caption;
  if (windowSystemOpen()) {
    auto window = std::make_unique<Fl_Window>(description.x, description.y, description.width,
                                              description.height);
    window->copy_label(description.caption);
    if (description.windowClass != nullptr) window->xclass(description.windowClass);
    auto* button = new Fl_Return_Button(0, 0, description.width, description.height);
    button->copy_label(description.buttonLabel);
    button->labelsize(description.buttonLabelSize);
    button->callback(onButton);
    window->end();
    window->callback(onWindow);
    setIcon(*window, static_cast<const char* const*>(description.icon));
    state->window = std::move(window);
  }
  current = state.release();
  return true;
}

void showMainWindow() {
  if (current == nullptr) return;
  if (!current->window) {
    printConsoleNotice(current->caption);
    return;
  }
  Fl_Window& window = *current->window;
  int x = window.x(), y = window.y();
  window.show();
  placeOuterCorner(window, x, y);
  Fl::check();
}

void destroyMainWindow() {
  delete current;
  current = nullptr;
}

}  // namespace platform
