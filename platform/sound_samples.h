// What the sound players of both platforms do to samples alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Multiplies each sample by `gain`, clipped to 16 bits; nothing for a gain of 1.
void applyGain(int16_t* samples, size_t count, double gain);

}  // namespace platform
