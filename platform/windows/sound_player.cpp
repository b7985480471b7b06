#include "platform/sound_player.h"

#include <windows.h>
// After windows.h, which it needs.
#include <mmsystem.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sound_samples.h"

namespace platform {
namespace {

constexpr unsigned kBlockMilliseconds = 50;  // one waveOut buffer
constexpr size_t kBuffersInFlight = 4;       // 200 ms queued ahead of the device at most
constexpr int kSettleMs = 500;               // the longest wait for the position after the buffers
constexpr const char* kNullDevice = "null";  // plays nothing, at once, as ALSA's null device
constexpr const char* kDefaultDevice = "default";

std::string waveOutErrorText(MMRESULT result) {
  char text[MAXERRORLENGTH] = {};
  if (waveOutGetErrorTextA(result, text, sizeof text) != MMSYSERR_NOERROR)
    return "waveOut error " + std::to_string(result);
  return text;
}

// The device names the system lists, "0: NAME, 1: NAME", for a message.
std::string deviceList() {
  std::string list;
  const UINT count = waveOutGetNumDevs();
  for (UINT id = 0; id < count; ++id) {
    WAVEOUTCAPSA caps{};
    if (waveOutGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
    if (!list.empty()) list += ", ";
    list += std::to_string(id) + ": " + caps.szPname;
  }
  return list.empty() ? std::string("none") : list;
}

enum class DeviceChoice { kDevice, kNull, kUnknown };

// "default" is the wave mapper (the user's preferred device); a number is a device number; any
// other text is a device's name, compared without regard to case.
DeviceChoice chooseDevice(const std::string& name, UINT& id) {
  if (name == kNullDevice) return DeviceChoice::kNull;
  if (name == kDefaultDevice || name.empty()) {
    id = WAVE_MAPPER;
    return DeviceChoice::kDevice;
  }
  const UINT count = waveOutGetNumDevs();
  if (name.find_first_not_of("0123456789") == std::string::npos && name.size() < 6) {
    id = static_cast<UINT>(std::strtoul(name.c_str(), nullptr, 10));
    return id < count ? DeviceChoice::kDevice : DeviceChoice::kUnknown;
  }
  for (UINT candidate = 0; candidate < count; ++candidate) {
    WAVEOUTCAPSA caps{};
    if (waveOutGetDevCapsA(candidate, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
    if (lstrcmpiA(caps.szPname, name.c_str()) == 0) {
      id = candidate;
      return DeviceChoice::kDevice;
    }
  }
  return DeviceChoice::kUnknown;
}

// A 16-bit PCM WAV file read whole: what the player can play.
struct Sound {
  unsigned channels = 0;
  unsigned rate = 0;
  std::vector<int16_t> samples;  // interleaved
  size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

uint32_t littleEndian(const unsigned char* bytes, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// Reads a RIFF WAVE file of 16-bit linear PCM; false for anything else, which is not played.
// A data chunk longer than the file holds (a writer that stopped early) gives what is there.
bool readSound(const char* path, Sound& sound) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  std::vector<unsigned char> bytes;
  unsigned char block[65536];
  for (size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;)
    bytes.insert(bytes.end(), block, block + got);
  std::fclose(file);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return false;
  bool haveFormat = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const unsigned char* chunk = bytes.data() + at;
    const size_t size = littleEndian(chunk + 4, 4);
    const size_t available = std::min(size, bytes.size() - at - 8);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && available >= 16) {
      const uint32_t tag = littleEndian(chunk + 8, 2);
      sound.channels = littleEndian(chunk + 10, 2);
      sound.rate = littleEndian(chunk + 12, 4);
      const uint32_t bits = littleEndian(chunk + 22, 2);
      haveFormat = tag == WAVE_FORMAT_PCM && bits == 16 && sound.channels > 0 &&
                   sound.channels <= 8 && sound.rate > 0;
      if (!haveFormat) return false;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) return false;
      const size_t frameBytes = 2u * sound.channels;
      const size_t usable = available / frameBytes * frameBytes;
      sound.samples.resize(usable / 2);
      for (size_t i = 0; i < sound.samples.size(); ++i)
        sound.samples[i] = static_cast<int16_t>(littleEndian(chunk + 8 + 2 * i, 2));
      return true;
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

// The recording of -record: every sound played, in order, in one 16-bit WAV file whose header is
// brought up to date after each block, before the block reaches the device.
class Recording {
 public:
  bool open(const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    file_ = std::fopen(path, "wb");
    if (file_ == nullptr) {
      error_ = std::strerror(errno);
      return false;
    }
    return true;
  }

  void append(const int16_t* samples, size_t frames, unsigned channels, unsigned rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr || frames == 0) return;
    if (channels_ == 0) {
      channels_ = channels;
      rate_ = rate;
      writeHeader();
    }
    if (channels != channels_ || rate != rate_) {
      reportSoundProblemOnce(
          "a sound of another format than the recording's first is left out of \"" + path_ + "\"");
      return;
    }
    std::fseek(file_, 0, SEEK_END);
    const size_t count = frames * channels;
    std::vector<unsigned char> bytes(count * 2);
    for (size_t i = 0; i < count; ++i) {
      bytes[2 * i] = static_cast<unsigned char>(samples[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<unsigned char>((samples[i] >> 8) & 0xFF);
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
      reportSoundProblemOnce("writing the recording \"" + path_ +
                             "\" failed: " + std::strerror(errno));
    else
      dataBytes_ += static_cast<uint32_t>(bytes.size());
    writeHeader();
  }

  std::string error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  void put(unsigned char* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
  }

  void writeHeader() {
    unsigned char header[44];
    std::memcpy(header, "RIFF", 4);
    put(header + 4, 36 + dataBytes_, 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put(header + 16, 16, 4);
    put(header + 20, WAVE_FORMAT_PCM, 2);
    put(header + 22, channels_, 2);
    put(header + 24, rate_, 4);
    put(header + 28, rate_ * channels_ * 2, 4);
    put(header + 32, channels_ * 2, 2);
    put(header + 34, 16, 2);
    std::memcpy(header + 36, "data", 4);
    put(header + 40, dataBytes_, 4);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(header, 1, sizeof header, file_);
    std::fflush(file_);
  }

  mutable std::mutex mutex_;
  std::string path_;
  std::string error_;
  std::FILE* file_ = nullptr;
  unsigned channels_ = 0;
  unsigned rate_ = 0;
  uint32_t dataBytes_ = 0;
};

Recording recording;

enum class OpenResult { kOpened, kNull, kDeviceUnavailable, kFormatRefused };

// An open waveOut device with its buffers, closed on destruction.
class WaveOut {
 public:
  WaveOut() : event_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
  ~WaveOut() {
    if (device_ != nullptr) {
      waveOutReset(device_);
      for (Buffer& buffer : buffers_) unprepare(buffer);
      waveOutClose(device_);
    }
    if (event_ != nullptr) CloseHandle(event_);
  }
  WaveOut(const WaveOut&) = delete;
  WaveOut& operator=(const WaveOut&) = delete;

  OpenResult open(unsigned channels, unsigned rate) {
    const std::string name = currentSoundDevice();
    UINT id = WAVE_MAPPER;
    switch (chooseDevice(name, id)) {
      case DeviceChoice::kNull:
        return OpenResult::kNull;
      case DeviceChoice::kUnknown:
        reportSoundProblemOnce("there is no waveOut device \"" + name +
                               "\"; nothing is played (the devices: " + deviceList() +
                               "; choose one with -audio NUMBER or NAME, or -audio default)");
        return OpenResult::kDeviceUnavailable;
      case DeviceChoice::kDevice:
        break;
    }
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<WORD>(channels);
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = 16;
    format.nBlockAlign = static_cast<WORD>(2 * channels);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    if (event_ == nullptr) return OpenResult::kDeviceUnavailable;
    const MMRESULT result =
        waveOutOpen(&device_, id, &format, reinterpret_cast<DWORD_PTR>(event_), 0, CALLBACK_EVENT);
    if (result == WAVERR_BADFORMAT) return OpenResult::kFormatRefused;
    if (result != MMSYSERR_NOERROR) {
      device_ = nullptr;
      reportSoundProblemOnce("cannot open the sound device \"" + name +
                             "\": " + waveOutErrorText(result) +
                             "; nothing is played (choose another with -audio DEVICE)");
      return OpenResult::kDeviceUnavailable;
    }
    channels_ = channels;
    rate_ = rate;
    return OpenResult::kOpened;
  }

  // Queues `frames` frames; waits (reporting the position) while every buffer is in use. False
  // when the device refused the block or the observer cut the sound.
  bool write(const int16_t* samples, size_t frames, PlaybackObserver* observer) {
    Buffer* free = nullptr;
    while ((free = freeBuffer()) == nullptr) {
      if (!waitAndReport(observer)) return false;
    }
    unprepare(*free);
    free->samples.assign(samples, samples + frames * channels_);
    free->header = WAVEHDR{};
    free->header.lpData = reinterpret_cast<LPSTR>(free->samples.data());
    free->header.dwBufferLength = static_cast<DWORD>(free->samples.size() * 2);
    if (waveOutPrepareHeader(device_, &free->header, sizeof free->header) != MMSYSERR_NOERROR)
      return false;
    free->prepared = true;
    if (waveOutWrite(device_, &free->header, sizeof free->header) != MMSYSERR_NOERROR) return false;
    if (written_ == 0) started_ = std::chrono::steady_clock::now();
    written_ += frames;
    report(observer);
    return true;
  }

  // Waits until the device has played every block; false when cut meanwhile.
  // The buffers come back once the driver has taken their samples, which may be before they are
  // heard; the sound has ended when the position has reached its end too (bounded, for a driver
  // whose position stops short).
  bool finish(PlaybackObserver* observer) {
    while (anyQueued()) {
      if (!waitAndReport(observer)) return false;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
    while (position() < written_ && std::chrono::steady_clock::now() < limit) {
      if (!waitAndReport(observer, kPositionPeriodMs)) return false;
    }
    played_ = written_;
    if (observer != nullptr) observer->onPlayed(played_, rate_);
    return true;
  }

  bool cut() const { return cut_; }

 private:
  struct Buffer {
    WAVEHDR header{};
    std::vector<int16_t> samples;
    bool prepared = false;
  };

  void unprepare(Buffer& buffer) {
    if (!buffer.prepared) return;
    waveOutUnprepareHeader(device_, &buffer.header, sizeof buffer.header);
    buffer.prepared = false;
  }

  Buffer* freeBuffer() {
    for (Buffer& buffer : buffers_)
      if (!buffer.prepared || (buffer.header.dwFlags & WHDR_DONE)) return &buffer;
    return nullptr;
  }

  bool anyQueued() const {
    for (const Buffer& buffer : buffers_)
      if (buffer.prepared && !(buffer.header.dwFlags & WHDR_DONE)) return true;
    return false;
  }

  // Waits for a buffer to come back, at most `milliseconds` (by default the observer's period, or a
  // block's length without one), then reports the position; false when the observer cut the sound.
  bool waitAndReport(PlaybackObserver* observer, unsigned milliseconds = 0) {
    if (observer != nullptr && observer->cutRequested()) {
      waveOutReset(device_);  // what the device holds is dropped
      cut_ = true;
      return false;
    }
    if (milliseconds == 0)
      milliseconds = observer != nullptr ? kPositionPeriodMs : kBlockMilliseconds;
    WaitForSingleObject(event_, milliseconds);
    report(observer);
    return true;
  }

  // The frames played so far, from the device's position, never beyond what was written and
  // never going back.
  // The device's position, but never ahead of the clock since the first block was queued: a
  // driver that counts the samples it has taken rather than those heard (wine's) would otherwise
  // report a sound played before it could have been.
  uint64_t position() {
    MMTIME time{};
    time.wType = TIME_SAMPLES;
    if (waveOutGetPosition(device_, &time, sizeof time) == MMSYSERR_NOERROR) {
      uint64_t frames = played_;
      if (time.wType == TIME_SAMPLES) frames = time.u.sample;
      if (time.wType == TIME_BYTES) frames = time.u.cb / (2u * channels_);
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - started_);
      const uint64_t byClock = static_cast<uint64_t>(elapsed.count()) * rate_ / 1000000;
      played_ = std::max(played_, std::min({frames, written_, byClock}));
    }
    return played_;
  }

  void report(PlaybackObserver* observer) {
    const uint64_t played = position();
    if (observer != nullptr) observer->onPlayed(played, rate_);
  }

  HANDLE event_;
  HWAVEOUT device_ = nullptr;
  std::array<Buffer, kBuffersInFlight> buffers_;
  unsigned channels_ = 0;
  unsigned rate_ = 0;
  std::chrono::steady_clock::time_point started_;
  uint64_t written_ = 0;
  uint64_t played_ = 0;
  bool cut_ = false;
};

// Plays interleaved 16-bit samples to their end on the chosen device. kNotPlayed when the device
// or the format could not be used (nothing was played); `deviceUnavailable` tells the two apart.
PlaybackResult playSamples(const int16_t* samples, size_t frames, unsigned channels, unsigned rate,
                           const PlaybackOptions& options, bool& deviceUnavailable) {
  WaveOut out;
  const OpenResult opened = out.open(channels, rate);
  if (opened == OpenResult::kDeviceUnavailable) deviceUnavailable = true;
  if (opened == OpenResult::kDeviceUnavailable || opened == OpenResult::kFormatRefused)
    return PlaybackResult::kNotPlayed;
  const size_t blockFrames = std::max<size_t>(1, rate * kBlockMilliseconds / 1000);
  std::vector<int16_t> block;
  for (size_t at = 0; at < frames; at += blockFrames) {
    const size_t count = std::min(blockFrames, frames - at);
    block.assign(samples + at * channels, samples + (at + count) * channels);
    applyGain(block.data(), block.size(), options.gain);
    recording.append(block.data(), count, channels, rate);
    if (opened == OpenResult::kNull) continue;
    if (!out.write(block.data(), count, options.observer)) {
      if (out.cut()) return PlaybackResult::kCut;
      reportSoundProblemOnce("the sound device \"" + currentSoundDevice() + "\" stopped playing");
      return PlaybackResult::kPlayed;
    }
  }
  if (opened == OpenResult::kNull) {
    if (options.observer != nullptr) options.observer->onPlayed(frames, rate);
    return PlaybackResult::kPlayed;
  }
  return out.finish(options.observer) ? PlaybackResult::kPlayed : PlaybackResult::kCut;
}

void playAlertTone() {
  bool deviceUnavailable = false;
  playSamples(alertTone().data(), alertTone().size(), 1, kAlertToneRate, PlaybackOptions{},
              deviceUnavailable);
}

}  // namespace

const char* const kSoundDeviceKind = "a waveOut device number or name";

void playAlertToneSync() { playAlertTone(); }

bool recordSoundsTo(const char* path) { return recording.open(path); }

std::string recordingError() { return recording.error(); }

PlaybackResult playSound(const char* wavePath, const PlaybackOptions& options) {
  Sound sound;
  bool deviceUnavailable = false;
  PlaybackResult result = PlaybackResult::kNotPlayed;
  if (readSound(wavePath, sound))
    result = playSamples(sound.samples.data(), sound.frames(), sound.channels, sound.rate, options,
                         deviceUnavailable);
  if (result == PlaybackResult::kNotPlayed && !deviceUnavailable) playAlertTone();
  return result;
}

void playSoundSync(const char* wavePath) { playSound(wavePath, PlaybackOptions{}); }

}  // namespace platform
