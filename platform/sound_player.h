// Synchronous playback of a WAV file, the stand-in for sndPlaySound(file, 0).
#pragma once

#include <cstdint>
#include <span>

namespace platform {

// The ALSA device that playback uses; "default" until set. Set once at start-up, before any
// playback; the text is copied.
void setSoundDevice(const char* device);
const char* soundDevice();

// Plays `wavePath` on the sound device and returns when the sound has ended (after the device
// has drained). A file that cannot be opened or played gives the short built-in alert tone
// instead. A device that cannot be opened is reported on stderr once per distinct failure and
// never ends the program; nothing is shown in a box. One caller at a time.
void playSoundSync(const char* wavePath);

// Plays the built-in alert tone to its end; a device that cannot be opened is reported as above.
void playAlertToneSync();

// The built-in alert tone, 16-bit mono at kAlertToneRate samples per second.
inline constexpr unsigned kAlertToneRate = 16000;
std::span<const int16_t> alertTone();

}  // namespace platform
