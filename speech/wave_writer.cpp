#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/message_box.h"
#include "platform/work_file.h"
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

// The writer's failures after the raw file has opened go to stderr, with what to do: the sound is
// then not played, and a box would hold up the message handler for what the next message mends.
// A partly written WAV file is removed, so that it can never be played as if it were whole.
int waveNotWritten(const char* what, const char* waveFile, bool created) {
  const int error = errno;
  const char* advice = error == ENOSPC || error == platform::kErrorQuotaExceeded
                           ? "free some space in the folder"
                       : error == ELOOP  ? "it is a symbolic link; remove it"
                       : error == EINVAL ? "it is not a regular file; remove it"
                       : error == EISDIR ? "it is a folder; remove it"
                                         : "check the folder's permissions";
  if (created) ::unlink(waveFile);
  std::fprintf(stderr, "kavel: %s the WAV file \"%s\" failed (%s); this sound is not played (%s)\n",
               what, waveFile, error == EINVAL ? "not a regular file" : std::strerror(error),
               advice);
  return MbrolaLibrary::kWaveNotWritten;
}

}  // namespace

int MbrolaLibrary::writeWave(const char* waveFile, const char* rawFile, uint16_t bitsPerSample,
                             uint32_t sampleRate) {
  FileDescriptor raw(platform::openWorkFileForReading(rawFile));
  struct stat rawStatus {};
  if (!raw.valid() || ::fstat(raw.get(), &rawStatus) != 0) {
    platform::postMessageBox("Error", "Can't open output file", platform::BoxIcon::kError);
    return -1;
  }
  const uint64_t rawBytes = static_cast<uint64_t>(rawStatus.st_size);
  if (rawBytes > kMaxRawBytes) {
    // The 32-bit size fields would wrap around and describe a different, shorter sound.
    const std::string text = std::string("Can't write \"") + waveFile + "\": \"" + rawFile +
                             "\" holds " + std::to_string(rawBytes) +
                             " bytes, more than a WAV file can describe (at most " +
                             std::to_string(kMaxRawBytes) + ")";
    platform::postMessageBox("Error", text.c_str(), platform::BoxIcon::kError);
    return -1;
  }
  const uint32_t dataBytes = static_cast<uint32_t>(rawBytes);

  FileDescriptor wave(platform::openWorkFile(waveFile, true));
  if (!wave.valid()) return waveNotWritten("creating", waveFile, false);
  unsigned char header[kHeaderBytes];
  buildHeader(header, dataBytes, bitsPerSample, sampleRate);
  if (!writeAll(wave.get(), header, sizeof header))
    return waveNotWritten("writing", waveFile, true);

  // The block count comes from the size taken above, whatever the reads return; a raw file that
  // gives fewer bytes than that would leave a header describing a longer sound.
  int lastWritten = 4;  // the data chunk size, the header's last field
  uint64_t copied = 0;
  const uint64_t blocks = (rawBytes + kCopyBlockBytes - 1) / kCopyBlockBytes;
  unsigned char block[kCopyBlockBytes];
  for (uint64_t i = 0; i < blocks; ++i) {
    const ssize_t got = readSome(raw.get(), block, sizeof block);
    if (got < 0) return waveNotWritten("reading the samples for", waveFile, true);
    if (!writeAll(wave.get(), block, static_cast<size_t>(got)))
      return waveNotWritten("writing", waveFile, true);
    copied += static_cast<uint64_t>(got);
    if (got > 0) lastWritten = static_cast<int>(got);
  }
  if (copied != rawBytes) {
    errno = EIO;
    return waveNotWritten("completing", waveFile, true);
  }
  return lastWritten;
}
