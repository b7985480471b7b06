#include "platform/descriptor_limit.h"

#include <cstdio>

namespace platform {

// Sockets are not C runtime descriptors on Windows, so bus peers take nothing from this limit;
// what the runtime limits is its open streams (512 by default), raised to the most it allows.
void raiseDescriptorLimit() {
  constexpr int kRuntimeMaximumStreams = 2048;
  _setmaxstdio(kRuntimeMaximumStreams);
}

}  // namespace platform
