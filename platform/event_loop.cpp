/*
 * Runs each task inside the call; quit requests do nothing.
 */
#include "platform/event_loop.h"

namespace platform {

void postQuitRequest(int) {}
void runOnMainLoop(std::function<void()> task) { task(); }

}  // namespace platform
