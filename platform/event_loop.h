// The quit request, the stand-in for PostQuitMessage, and work handed to the main loop.
#pragma once

#include <functional>

namespace platform {

// Asks the main event loop to end with `exitCode`. Safe from any thread; the loop ends at its next
// turn. Before the loop runs, the request is kept and ends the loop as soon as it starts.
void postQuitRequest(int exitCode);

// Runs `task` on the main thread once the event loop is running (at once, in order, if it already
// is). Tasks queued before the loop starts run right after the window is shown; this is how
// problems found during start-up are reported without holding up joining the bus.
void runOnMainLoop(std::function<void()> task);

}  // namespace platform
