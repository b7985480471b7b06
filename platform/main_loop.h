// What the event loops of the window systems share: the quit request and the queue of tasks
// handed to the main loop. Each platform's loop provides the wake-up below.
#pragma once

namespace platform::main_loop {

enum class LoopState { kNotStarted, kRunning, kEnded };

// Stores the quit request (the first one wins) and wakes the loop. Async-signal-safe.
void requestQuit(int exitCode);
// The exit code of the quit request; only meaningful once quitRequested().
int quitCode();

// Runs queued tasks one at a time while the loop runs and no quit has been requested.
void runPendingTasks();
// Moves the loop to `state`; kEnded drops the tasks still queued.
void setLoopState(LoopState state);

// Provided by each platform. Makes the wake-up channel once (any thread).
void ensureWakeUp();
// Provided by each platform. Makes the main loop look at the quit request and the queue soon.
// Async-signal-safe where signals exist; any thread.
void wakeMainLoop();

}  // namespace platform::main_loop
