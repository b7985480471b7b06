// How a long wait of the platform layer (a child process, the folder's turn) is cut short from
// another thread: the waiting thread asks the question at least every kInterruptionPollMs, and
// ends the wait once it is answered true.
#pragma once

#include <functional>

namespace platform {

// Asked on the waiting thread; must return quickly. An empty one never interrupts.
using Interruption = std::function<bool()>;

// So a Stop reaches a wait within one poll, as it reaches playback (kPositionPeriodMs).
inline constexpr int kInterruptionPollMs = 5;

}  // namespace platform
