#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/message_box.h"
#include "speech/mbrola_library.h"

namespace {

constexpr size_t kHeaderBytes = 44;
constexpr size_t kCopyBlockBytes = 256;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Writes all `size` bytes, through short writes and interruptions.
bool writeAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// One read of up to `size` bytes; -1 on failure.
ssize_t readSome(int fd, void* data, size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, data, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void putLittleEndian(unsigned char* target, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) target[i] = static_cast<unsigned char>(value >> (8 * i));
}

void buildHeader(unsigned char (&header)[kHeaderBytes], uint32_t dataBytes, uint16_t bitsPerSample,
                 uint32_t sampleRate) {
  const uint32_t bytesPerSample = bitsPerSample / 8u;
  std::memcpy(header + 0, "RIFF", 4);
  putLittleEndian(header + 4, 36u + dataBytes, 4);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  putLittleEndian(header + 16, 16, 4);
  putLittleEndian(header + 20, 1, 2);  // PCM
  putLittleEndian(header + 22, 1, 2);  // one channel
  putLittleEndian(header + 24, sampleRate, 4);
  putLittleEndian(header + 28, sampleRate * bytesPerSample, 4);
  putLittleEndian(header + 32, bytesPerSample, 2);
  putLittleEndian(header + 34, bitsPerSample, 2);
  std::memcpy(header + 36, "data", 4);
  putLittleEndian(header + 40, dataBytes, 4);
}

// The writer's failures after the raw file has opened go to stderr: the sound is then missing or
// cut short, and a box would hold up the message handler for what the next message mends.
void reportWaveFailure(const char* what, const char* waveFile, const char* consequence) {
  std::fprintf(stderr, "kavel: %s the WAV file \"%s\" failed (%s); %s\n", what, waveFile,
               std::strerror(errno), consequence);
}

}  // namespace

int MbrolaLibrary::writeWave(const char* waveFile, const char* rawFile, uint16_t bitsPerSample,
                             uint32_t sampleRate) {
  FileDescriptor raw(::open(rawFile, O_RDONLY | O_CLOEXEC));
  struct stat rawStatus {};
  if (!raw.valid() || ::fstat(raw.get(), &rawStatus) != 0) {
    platform::showMessageBox("Error", "Can't open output file", platform::BoxIcon::kError);
    return -1;
  }
  const uint64_t rawBytes = static_cast<uint64_t>(rawStatus.st_size);
  if (rawBytes > kMaxRawBytes) {
    // The 32-bit size fields would wrap around and describe a different, shorter sound.
    const std::string text = std::string("Can't write \"") + waveFile + "\": \"" + rawFile +
                             "\" holds " + std::to_string(rawBytes) +
                             " bytes, more than a WAV file can describe (at most " +
                             std::to_string(kMaxRawBytes) + ")";
    platform::showMessageBox("Error", text.c_str(), platform::BoxIcon::kError);
    return -1;
  }
  const uint32_t dataBytes = static_cast<uint32_t>(rawBytes);

  FileDescriptor wave(::open(waveFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!wave.valid()) {
    reportWaveFailure("creating", waveFile, "nothing is written");
    return 0;
  }
  unsigned char header[kHeaderBytes];
  buildHeader(header, dataBytes, bitsPerSample, sampleRate);
  if (!writeAll(wave.get(), header, sizeof header)) {
    reportWaveFailure("writing", waveFile, "it is incomplete");
    return 0;
  }

  // The block count comes from the size taken above, whatever the reads return.
  int lastWritten = 4;  // the data chunk size, the header's last field
  const uint64_t blocks = (rawBytes + kCopyBlockBytes - 1) / kCopyBlockBytes;
  unsigned char block[kCopyBlockBytes];
  for (uint64_t i = 0; i < blocks; ++i) {
    const ssize_t got = readSome(raw.get(), block, sizeof block);
    if (got < 0) {
      reportWaveFailure("reading the samples for", waveFile, "it is incomplete");
      return 0;
    }
    if (!writeAll(wave.get(), block, static_cast<size_t>(got))) {
      reportWaveFailure("writing", waveFile, "it is incomplete");
      return 0;
    }
    lastWritten = static_cast<int>(got);
  }
  return lastWritten;
}
