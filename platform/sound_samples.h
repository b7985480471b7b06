// What the sound players of both platforms share: the chosen device, the reports of problems,
// what is done to samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The device setSoundDevice chose, as a copy. Any thread.
std::string currentSoundDevice();

// Writes "kavel: TEXT" on stderr the first time this text is reported. Any thread.
void reportSoundProblemOnce(const std::string& text);

// Multiplies each sample by `gain`, clipped to 16 bits; nothing for a gain of 1.
void applyGain(int16_t* samples, size_t count, double gain);

}  // namespace platform
