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
#include <span>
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

uint32_t littleEndian(const unsigned char* bytes, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// Where the samples of one sound come from, a block at a time, interleaved.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  // Up to `frames` frames into `out`; 0 once the sound has ended.
  virtual size_t read(int16_t* out, size_t frames) = 0;
};

class MemorySource : public SampleSource {
 public:
  explicit MemorySource(std::span<const int16_t> samples) : samples_(samples) {}
  size_t read(int16_t* out, size_t frames) override {
    const size_t count = std::min(frames, samples_.size() - at_);
    std::copy_n(samples_.data() + at_, count, out);
    at_ += count;
    return count;
  }

 private:
  std::span<const int16_t> samples_;  // one channel
  size_t at_ = 0;
};

// A RIFF WAVE file of 16-bit linear PCM, read as it plays; anything else is not played. A data
// chunk longer than the file holds (a writer that stopped early) gives what is there.
class WaveFileSource : public SampleSource {
 public:
  ~WaveFileSource() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  bool open(const char* path) {
    file_ = std::fopen(path, "rb");
    if (file_ == nullptr) return false;
    unsigned char header[12];
    if (std::fread(header, 1, sizeof header, file_) != sizeof header ||
        std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
      return false;
    bool haveFormat = false;
    for (unsigned char chunk[8]; std::fread(chunk, 1, sizeof chunk, file_) == sizeof chunk;) {
      const uint32_t size = littleEndian(chunk + 4, 4);
      if (std::memcmp(chunk, "data", 4) == 0) {
        remainingBytes_ = size;
        return haveFormat;
      }
      uint32_t skip = size + (size & 1);
      if (std::memcmp(chunk, "fmt ", 4) == 0) {
        unsigned char format[16];
        if (size < sizeof format || std::fread(format, 1, sizeof format, file_) != sizeof format)
          return false;
        const uint32_t tag = littleEndian(format, 2);
        channels_ = littleEndian(format + 2, 2);
        rate_ = littleEndian(format + 4, 4);
        const uint32_t bits = littleEndian(format + 14, 2);
        haveFormat =
            tag == WAVE_FORMAT_PCM && bits == 16 && channels_ > 0 && channels_ <= 8 && rate_ > 0;
        if (!haveFormat) return false;
        skip -= sizeof format;
      }
      if (std::fseek(file_, static_cast<long>(skip), SEEK_CUR) != 0) return false;
    }
    return false;
  }

  size_t read(int16_t* out, size_t frames) override {
    const size_t frameBytes = 2u * channels_;
    const size_t count = std::min<size_t>(frames, remainingBytes_ / frameBytes);
    bytes_.resize(count * frameBytes);
    const size_t got = std::fread(bytes_.data(), frameBytes, count, file_);
    for (size_t i = 0; i < got * channels_; ++i)
      out[i] = static_cast<int16_t>(littleEndian(bytes_.data() + 2 * i, 2));
    remainingBytes_ = got == count ? remainingBytes_ - got * frameBytes : 0;
    return got;
  }

  unsigned channels() const { return channels_; }
  unsigned rate() const { return rate_; }

 private:
  std::FILE* file_ = nullptr;
  unsigned channels_ = 0;
  unsigned rate_ = 0;
  uint32_t remainingBytes_ = 0;
  std::vector<unsigned char> bytes_;
};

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
PlaybackResult playSamples(SampleSource& source, unsigned channels, unsigned rate,
                           const PlaybackOptions& options, bool& deviceUnavailable) {
  WaveOut out;
  const OpenResult opened = out.open(channels, rate);
  if (opened == OpenResult::kDeviceUnavailable) deviceUnavailable = true;
  if (opened == OpenResult::kDeviceUnavailable || opened == OpenResult::kFormatRefused)
    return PlaybackResult::kNotPlayed;
  const size_t blockFrames = std::max<size_t>(1, rate * kBlockMilliseconds / 1000);
  std::vector<int16_t> block(blockFrames * channels);
  uint64_t frames = 0;
  for (size_t count; (count = source.read(block.data(), blockFrames)) > 0; frames += count) {
    applyGain(block.data(), count * channels, options.gain);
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
  MemorySource tone(alertTone());
  playSamples(tone, 1, kAlertToneRate, PlaybackOptions{}, deviceUnavailable);
}

}  // namespace

const char* const kSoundDeviceKind = "a waveOut device number or name";

void playAlertToneSync() { playAlertTone(); }

bool recordSoundsTo(const char* path) { return recording.open(path); }

std::string recordingError() { return recording.error(); }

PlaybackResult playSound(const char* wavePath, const PlaybackOptions& options) {
  bool deviceUnavailable = false;
  PlaybackResult result = PlaybackResult::kNotPlayed;
  {
    WaveFileSource sound;
    if (sound.open(wavePath))
      result = playSamples(sound, sound.channels(), sound.rate(), options, deviceUnavailable);
  }  // closed before the alert tone, and before the caller deletes the file
  if (result == PlaybackResult::kNotPlayed && !deviceUnavailable) playAlertTone();
  return result;
}

void playSoundSync(const char* wavePath) { playSound(wavePath, PlaybackOptions{}); }

}  // namespace platform
