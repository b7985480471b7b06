// The process's limit on open descriptors.
#pragma once

namespace platform {

// Raises the soft limit to the hard one, so that many bus peers still leave room for the work
// files, the sound device and the libraries (the bus library sizes its connection table from
// the soft limit when it starts). Call once, first thing in main(); a refusal leaves it as is.
void raiseDescriptorLimit();

}  // namespace platform
