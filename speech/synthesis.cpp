#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/message_box.h"
#include "platform/sound_player.h"
#include "speech/mbrola_library.h"
#include "speech/phoneme_reader.h"

namespace {

using WriteFunction = int (*)(char*);
using FlushFunction = int (*)();
using ReadtypeFunction = int (*)(void*, int, int);

constexpr const char* kRawWorkFile = "~temp";
constexpr const char* kWaveWorkFile = "~temp.wav";
constexpr int kLinearAudioType = 0;  // 16-bit linear samples, 2 bytes each, host byte order

// Appends samples to the raw work file; reports the first failed write of a synthesis on stderr,
// so that a sound cut short by a full disk does not go unnoticed.
class RawSampleFile {
 public:
  explicit RawSampleFile(std::FILE* file) : file_(file) {}
  ~RawSampleFile() { close(); }
  RawSampleFile(const RawSampleFile&) = delete;
  RawSampleFile& operator=(const RawSampleFile&) = delete;

  void append(const int16_t* samples, size_t count) {
    if (std::fwrite(samples, sizeof *samples, count, file_) != count) reportFailure();
  }
  // Buffered samples are written here, so a failure may show only now.
  void close() {
    if (file_ != nullptr && std::fclose(file_) != 0) reportFailure();
    file_ = nullptr;
  }

 private:
  void reportFailure() {
    if (writeFailed_) return;
    writeFailed_ = true;
    std::fprintf(stderr,
                 "kavel: writing the samples to \"%s\" failed (%s); the sound is cut short\n",
                 kRawWorkFile, std::strerror(errno));
  }

  std::FILE* file_;
  bool writeFailed_ = false;
};

// Hands lines to the library while it takes them. Each line, or piece of a long line, is passed
// exactly once, whatever write_MBR returns.
void passLines(PhonemeFileReader& phonemes, WriteFunction writeMBR) {
  char line[MbrolaLibrary::kLineBufferBytes];
  int result = 0;
  do {
    if (phonemes.readPiece(line, sizeof line) == 0) return;  // the end came before any character
    result = writeMBR(line);
  } while (result > 0 && !phonemes.finished());
}

// Appends what the library has made available so far to the raw file. Returns false when the
// library claims more samples than the buffer holds: its output can no longer be trusted.
bool drainSamples(ReadtypeFunction readtypeMBR, RawSampleFile& raw, const char* phonemeFile) {
  int16_t samples[MbrolaLibrary::kSampleBufferSamples];
  for (;;) {
    const int count = readtypeMBR(samples, MbrolaLibrary::kSampleBufferSamples, kLinearAudioType);
    if (count == 0) return true;
    if (count < 0) return true;  // a library error does not stick: the next pass drains again
    if (count > MbrolaLibrary::kSampleBufferSamples) {
      std::fprintf(stderr,
                   "kavel: the synthesis library reported %d samples for a buffer of %d; the "
                   "synthesis of \"%s\" ends here\n",
                   count, MbrolaLibrary::kSampleBufferSamples, phonemeFile);
      return false;
    }
    raw.append(samples, static_cast<size_t>(count));
  }
}

}  // namespace

void MbrolaLibrary::synthesize(const char* phonemeFile, const char* waveFile) {
  // With no usable library or voice, no entry may be called; the reason is in startupReport().
  if (!usable() || voiceState_ != VoiceState::kReady) return;
  const auto writeMBR = entry<WriteFunction>(kWriteMBR);
  const auto flushMBR = entry<FlushFunction>(kFlushMBR);
  const auto readtypeMBR = entry<ReadtypeFunction>(kReadtypeMBR);

  flushMBR();
  PhonemeFileReader phonemes;
  phonemes.open(phonemeFile);
  std::FILE* raw = std::fopen(kRawWorkFile, "wbe");
  if (!phonemes.isOpen() || raw == nullptr) {
    // The box's wording is the agent's own; the cause goes to stderr beside it.
    std::fprintf(stderr, "kavel: cannot open %s: %s\n",
                 phonemes.isOpen() ? kRawWorkFile : phonemeFile, std::strerror(errno));
    phonemes.close();
    if (raw != nullptr) std::fclose(raw);
    platform::showMessageBox("Error", "Can't open I/O file", platform::BoxIcon::kError);
    return;
  }

  RawSampleFile rawSamples(raw);
  bool synthesisEnded = false;
  while (!phonemes.finished() && !synthesisEnded) {
    passLines(phonemes, writeMBR);
    synthesisEnded = !drainSamples(readtypeMBR, rawSamples, phonemeFile);
  }
  if (phonemes.readError() != 0) {
    std::fprintf(stderr,
                 "kavel: reading the phoneme file \"%s\" failed (%s); the rest is not spoken\n",
                 phonemeFile, std::strerror(phonemes.readError()));
  }
  flushMBR();

  phonemes.close();
  rawSamples.close();
  writeWave(waveFile, kRawWorkFile, kBitsPerSample, kSampleRate);
  std::remove(kRawWorkFile);
}

int MbrolaLibrary::speak(const char* phonemeFile) {
  if (!usable() || voiceState_ != VoiceState::kReady) return 1;
  synthesize(phonemeFile, kWaveWorkFile);
  platform::playSoundSync(kWaveWorkFile);
  std::remove(kWaveWorkFile);  // a failure to delete changes nothing for the next message
  return 1;
}
