#include "platform/sound_player.h"

#include <alsa/asoundlib.h>
#include <sndfile.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sound_samples.h"

namespace platform {
namespace {

constexpr unsigned kLatencyMicroseconds = 100000;
constexpr sf_count_t kFramesPerWrite = 1024;

// ALSA prints its own diagnostics on stderr for every failed open; Kavel reports each distinct
// failure once in its own words instead.
void quietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

// ALSA decides when it reads its configuration whether "default" reaches a sound server that is
// running then, and caches that. Reading it afresh for every sound lets a server started after
// Kavel be found; it costs a few milliseconds per sound.
struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const {
    snd_pcm_close(pcm);
    snd_config_update_free_global();
  }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct SoundFileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, SoundFileCloser>;

// The recording of -record: every sound played, in order, in one WAV file. Used by the one thread
// that plays at a time; the mutex keeps it whole against a start-up call.
class Recording {
 public:
  bool open(const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    // The format is fixed by the first sound; libsndfile needs it at opening, so the file is
    // created now (to report a path that cannot be used at once) and reopened then.
    FILE* probe = std::fopen(path, "wbe");
    if (probe == nullptr) {
      error_ = std::strerror(errno);
      return false;
    }
    std::fclose(probe);
    enabled_ = true;
    return true;
  }

  void append(const int16_t* samples, sf_count_t frames, unsigned channels, unsigned rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_ || !ensureOpen(channels, rate)) return;
    if (info_.channels != static_cast<int>(channels) ||
        info_.samplerate != static_cast<int>(rate)) {
      reportSoundProblemOnce(
          "a sound of another format than the recording's first is left out of \"" + path_ + "\"");
      return;
    }
    if (sf_writef_short(file_.get(), samples, frames) != frames)
      reportSoundProblemOnce("writing the recording \"" + path_ +
                             "\" failed: " + sf_strerror(file_.get()));
    // The header follows each block before the block reaches the device, so a reader woken by
    // the play position (Kavel End) finds the file whole up to what was heard.
    sf_command(file_.get(), SFC_UPDATE_HEADER_NOW, nullptr, 0);
  }

  // Brings the header's sizes up to date: the file is whole between sounds.
  void endSound() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) sf_command(file_.get(), SFC_UPDATE_HEADER_NOW, nullptr, 0);
  }

  std::string error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  bool ensureOpen(unsigned channels, unsigned rate) {
    if (file_ != nullptr) return true;
    info_ = SF_INFO{};
    info_.channels = static_cast<int>(channels);
    info_.samplerate = static_cast<int>(rate);
    info_.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file_.reset(sf_open(path_.c_str(), SFM_WRITE, &info_));
    if (file_ != nullptr) return true;
    enabled_ = false;
    reportSoundProblemOnce("cannot create the recording \"" + path_ +
                           "\": " + sf_strerror(nullptr) + "; nothing more is recorded");
    return false;
  }

  struct Closer {
    void operator()(SNDFILE* file) const { sf_close(file); }
  };
  mutable std::mutex mutex_;
  std::string path_;
  std::string error_;
  bool enabled_ = false;
  SF_INFO info_{};
  std::unique_ptr<SNDFILE, Closer> file_;
};

Recording recording;

enum class OpenResult { kOpened, kDeviceUnavailable, kFormatRefused };

// Opens the device for `channels` x `rate` 16-bit interleaved samples. A device that cannot be
// opened at all is reported (once); a format the device refuses is left to the caller.
OpenResult openDevice(unsigned channels, unsigned rate, Pcm& pcm) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { snd_lib_error_set_handler(quietAlsaErrors); });
  const std::string name = currentSoundDevice();
  snd_pcm_t* handle = nullptr;
  int status = snd_pcm_open(&handle, name.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
  if (status < 0) {
    snd_config_update_free_global();
    // Out of descriptors, the device is not at fault: another one would fail the same way.
    if (status == -EMFILE || status == -ENFILE)
      reportSoundProblemOnce("cannot open the sound device \"" + name +
                             "\": " + snd_strerror(status) +
                             " (the process has no file descriptor left); nothing is played");
    else
      reportSoundProblemOnce("cannot open the sound device \"" + name +
                             "\": " + snd_strerror(status) +
                             "; nothing is played (choose another with -audio DEVICE)");
    return OpenResult::kDeviceUnavailable;
  }
  pcm.reset(handle);
  status = snd_pcm_set_params(handle, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, channels,
                              rate, 1, kLatencyMicroseconds);
  if (status < 0) {
    pcm.reset();
    return OpenResult::kFormatRefused;
  }
  return OpenResult::kOpened;
}

// Writes every frame, recovering from underruns; false when the device gives up.
bool writeFrames(snd_pcm_t* pcm, const int16_t* samples, snd_pcm_uframes_t frames,
                 unsigned channels) {
  while (frames > 0) {
    snd_pcm_sframes_t written = snd_pcm_writei(pcm, samples, frames);
    if (written < 0) written = snd_pcm_recover(pcm, static_cast<int>(written), 1);
    if (written < 0) return false;
    samples += static_cast<size_t>(written) * channels;
    frames -= static_cast<snd_pcm_uframes_t>(written);
  }
  return true;
}

void playSamples(snd_pcm_t* pcm, std::span<const int16_t> samples, unsigned channels) {
  if (writeFrames(pcm, samples.data(), samples.size() / channels, channels)) snd_pcm_drain(pcm);
}

void playAlertTone() {
  Pcm pcm;
  if (openDevice(1, kAlertToneRate, pcm) != OpenResult::kOpened) return;
  recording.append(alertTone().data(), static_cast<sf_count_t>(alertTone().size()), 1,
                   kAlertToneRate);
  recording.endSound();
  playSamples(pcm.get(), alertTone(), 1);
}

// Writes samples while reporting the device's play position every kPositionPeriodMs or less and
// honouring a cut. Without an observer, a plain blocking write.
class PositionedWriter {
 public:
  PositionedWriter(snd_pcm_t* pcm, unsigned channels, unsigned rate, PlaybackObserver* observer)
      : pcm_(pcm), channels_(channels), rate_(rate), observer_(observer) {}

  // False when the device gave up or the observer cut the sound (see cut()).
  bool write(const int16_t* samples, snd_pcm_uframes_t frames) {
    if (observer_ == nullptr) return writeFrames(pcm_, samples, frames, channels_);
    while (frames > 0) {
      if (checkCut()) return false;
      snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_);
      if (room < 0 && snd_pcm_recover(pcm_, static_cast<int>(room), 1) < 0) return false;
      if (room <= 0) {
        snd_pcm_wait(pcm_, kPositionPeriodMs);
        report();
        continue;
      }
      const auto now = std::min<snd_pcm_uframes_t>(frames, static_cast<snd_pcm_uframes_t>(room));
      if (!writeFrames(pcm_, samples, now, channels_)) return false;
      written_ += now;
      samples += static_cast<size_t>(now) * channels_;
      frames -= now;
      report();
    }
    return true;
  }

  // Waits until the device has played everything written; false when cut meanwhile.
  bool finish() {
    if (observer_ == nullptr) {
      snd_pcm_drain(pcm_);
      return true;
    }
    // A sound shorter than the start threshold has not started yet.
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
    const timespec period{0, kPositionPeriodMs * 1000000L};
    while (snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING && report() < written_) {
      if (checkCut()) return false;
      nanosleep(&period, nullptr);
    }
    snd_pcm_drain(pcm_);
    played_ = written_;
    observer_->onPlayed(played_, rate_);
    return true;
  }

  bool cut() const { return cut_; }

 private:
  bool checkCut() {
    if (!observer_->cutRequested()) return false;
    snd_pcm_drop(pcm_);
    cut_ = true;
    return true;
  }

  uint64_t report() {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm_, &delay) < 0) delay = 0;
    const uint64_t held =
        std::min<uint64_t>(static_cast<uint64_t>(std::max<snd_pcm_sframes_t>(delay, 0)), written_);
    played_ = std::max(played_, written_ - held);
    observer_->onPlayed(played_, rate_);
    return played_;
  }

  snd_pcm_t* pcm_;
  unsigned channels_;
  unsigned rate_;
  PlaybackObserver* observer_;
  uint64_t written_ = 0;
  uint64_t played_ = 0;
  bool cut_ = false;
};

// Streams the file to the device; kNotPlayed when it cannot be played at all (nothing was
// written).
PlaybackResult playFile(const char* wavePath, const PlaybackOptions& options,
                        bool& deviceUnavailable) {
  SF_INFO info{};
  SoundFile file(sf_open(wavePath, SFM_READ, &info));
  if (file == nullptr || info.channels <= 0 || info.samplerate <= 0)
    return PlaybackResult::kNotPlayed;
  const unsigned channels = static_cast<unsigned>(info.channels);
  const unsigned rate = static_cast<unsigned>(info.samplerate);
  Pcm pcm;
  const OpenResult opened = openDevice(channels, rate, pcm);
  if (opened == OpenResult::kDeviceUnavailable) deviceUnavailable = true;
  if (opened != OpenResult::kOpened) return PlaybackResult::kNotPlayed;
  PositionedWriter writer(pcm.get(), channels, rate, options.observer);
  std::vector<int16_t> block(static_cast<size_t>(kFramesPerWrite) * channels);
  for (;;) {
    const sf_count_t frames = sf_readf_short(file.get(), block.data(), kFramesPerWrite);
    if (frames <= 0) break;
    applyGain(block.data(), static_cast<size_t>(frames) * channels, options.gain);
    recording.append(block.data(), frames, channels, rate);
    if (!writer.write(block.data(), static_cast<snd_pcm_uframes_t>(frames))) {
      recording.endSound();
      if (writer.cut()) return PlaybackResult::kCut;
      reportSoundProblemOnce(std::string("the sound device \"") + currentSoundDevice() +
                             "\" stopped playing");
      return PlaybackResult::kPlayed;
    }
  }
  recording.endSound();
  return writer.finish() ? PlaybackResult::kPlayed : PlaybackResult::kCut;
}

}  // namespace

const char* const kSoundDeviceKind = "an ALSA device name";

void playAlertToneSync() { playAlertTone(); }

bool recordSoundsTo(const char* path) { return recording.open(path); }

std::string recordingError() { return recording.error(); }

PlaybackResult playSound(const char* wavePath, const PlaybackOptions& options) {
  bool deviceUnavailable = false;
  const PlaybackResult result = playFile(wavePath, options, deviceUnavailable);
  if (result == PlaybackResult::kNotPlayed && !deviceUnavailable) playAlertTone();
  return result;
}

void playSoundSync(const char* wavePath) { playSound(wavePath, PlaybackOptions{}); }

}  // namespace platform
