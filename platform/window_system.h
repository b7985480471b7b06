// The connection to the window system (the X display), opened once at start-up.
#pragma once

namespace platform {

// Opens the display for FLTK when there is a usable one and returns whether it did. The display
// is probed first, because FLTK ends the process when it cannot open one; without a display the
// program runs in console mode (no window; boxes become stderr lines). Call once, on the thread
// that will run the event loop (the main thread), before any other call of this layer.
bool openWindowSystem();

// Whether openWindowSystem found a display. Any thread.
bool windowSystemOpen();

// Whether the caller is the thread that opened the window system (the main thread). Any thread.
bool onMainThread();

}  // namespace platform
