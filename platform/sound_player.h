// Synchronous playback of a WAV file, the stand-in for sndPlaySound(file, 0).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace platform {

// The ALSA device that playback uses; "default" until set. Set once at start-up, before any
// playback; the text is copied.
void setSoundDevice(const char* device);
const char* soundDevice();

// From now on, every sound played (the WAV files and the alert tone, each once it reached the
// device) is appended, in order, to one 16-bit WAV file at `path`, replaced if it exists. The file
// takes the channels and rate of the first sound; a sound of another format is left out, reported
// once on stderr. The header is brought up to date after each sound, so the file is a whole WAV
// file whenever no sound is playing. False when the file cannot be created (see
// recordingError()). Call once at start-up, before any playback.
bool recordSoundsTo(const char* path);
std::string recordingError();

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
