// The main event loop, the quit request (the stand-in for PostQuitMessage), and work handed to
// the main loop from other threads.
#pragma once

#include <functional>

namespace platform {

// Creates the loop's wake-up channel, connects it to the window system when that is open, and
// routes SIGINT, SIGTERM, SIGHUP and SIGQUIT to postQuitRequest(0) (the handler only stores the
// request and writes one byte to the wake-up channel; no FLTK call happens in it); a SIGHUP or
// SIGQUIT that is ignored when Kavel starts (nohup) stays ignored. Main thread, once, right after
// openWindowSystem and before any box or window.
void prepareEventLoop();

// Runs the main loop on the main thread until the quit request arrives, and returns the request's
// exit code. With the window system open it waits on FLTK; in console mode it waits on the wake-up
// channel and, when stdin is the controlling terminal of a foreground process, on stdin too: a
// line starting with "e" or "E", or the end of input, posts postQuitRequest(0). A stdin that is
// not such a terminal is never read. Runs once per process.
int runEventLoop();

// Asks the main loop to end with `exitCode`. Safe from any thread. The first request wins; later
// ones are ignored. A request made before the loop runs is kept and ends the loop as soon as it
// starts. Also ends a message box that the main thread is waiting on.
void postQuitRequest(int exitCode);

// Whether a quit request has been posted. Any thread.
bool quitRequested();

// Runs `task` on the main thread once the event loop is running, in the order of the calls.
// Tasks queued before the loop starts run right after the window is shown; this is how problems
// found during start-up are reported without holding up joining the bus. While the loop runs, a
// task runs at the loop's next turn (also while the main thread waits on a message box). Once a
// quit request has been posted no further task runs, and tasks still queued when the loop ends,
// or handed in after it has ended, are destroyed without running. Safe from any thread; the task
// is destroyed on the thread that runs or drops it, never while a lock of this layer is held.
void runOnMainLoop(std::function<void()> task);

}  // namespace platform
