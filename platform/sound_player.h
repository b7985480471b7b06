// Synchronous playback of a WAV file, as sndPlaySound(file, 0) plays it: ALSA and libsndfile on
// Linux, waveOut on Windows (for the play position).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace platform {

// What -audio takes, for messages: "an ALSA device name", or on Windows "a waveOut device number
// or name" (or "null" on both).
extern const char* const kSoundDeviceKind;

// The device that playback uses (an ALSA device name; on Windows a waveOut device number or name,
// "default" for the wave mapper); "default" until set. "null" plays nothing, at once. Set once at
// start-up, before any playback; the text is copied.
void setSoundDevice(const char* device);
const char* soundDevice();

// From now on, every sound played (the WAV files and the alert tone, each once it reached the
// device) is appended, in order, to one 16-bit WAV file at `path`, replaced if it exists. The file
// takes the channels and rate of the first sound; a sound of another format is left out, reported
// once on stderr. The header is brought up to date after each block, before the block reaches
// the device, so the file is a whole WAV file at any moment, holding at least what was heard. False
// when the file cannot be created (see recordingError()). Call once at start-up, before any
// playback.
bool recordSoundsTo(const char* path);
std::string recordingError();

// What a playing sound tells the one who asked for it, and how that one cuts it short. Both are
// called on the playing thread, at least every kPositionPeriodMs while the sound plays.
class PlaybackObserver {
 public:
  virtual ~PlaybackObserver() = default;
  // The frames of this sound the device has played so far: those written minus the device's
  // delay (what it holds and has not yet sounded), at `rate` frames per second. Never goes back.
  virtual void onPlayed(uint64_t frames, unsigned rate) = 0;
  // True cuts the sound at once: what the device holds is dropped, playback returns.
  virtual bool cutRequested() = 0;
};
inline constexpr unsigned kPositionPeriodMs = 5;

struct PlaybackOptions {
  double gain = 1.0;                     // each sample multiplied by it, clipped to 16 bits
  PlaybackObserver* observer = nullptr;  // stays the caller's; may be null
};

enum class PlaybackResult { kPlayed, kCut, kNotPlayed };

// Plays `wavePath` like playSoundSync, with the options' gain, reporting the play position to
// the observer and stopping when it asks. kNotPlayed when the file or the device could not be
// used (the alert tone was played instead, unless no device could be opened).
PlaybackResult playSound(const char* wavePath, const PlaybackOptions& options);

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
