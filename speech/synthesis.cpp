#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/message_box.h"
#include "platform/sound_player.h"
#include "platform/work_file.h"
#include "speech/mbrola_library.h"
#include "speech/phoneme_reader.h"

namespace {

using WriteFunction = MbrolaLibrary::EntryType::write_MBR;
using ReadtypeFunction = MbrolaLibrary::EntryType::readtype_MBR;
using LastErrorStrFunction = MbrolaLibrary::EntryType::lastErrorStr_MBR;

constexpr const char* kRawWorkFile = MbrolaLibrary::kRawWorkFile;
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
  // True once a write has failed: the file does not hold the whole sound.
  bool failed() const { return writeFailed_; }

 private:
  void reportFailure() {
    if (writeFailed_) return;
    writeFailed_ = true;
    std::fprintf(stderr,
                 "kavel: writing the samples to \"%s\" failed (%s); this sound is not played "
                 "(free some space in the folder or check its permissions)\n",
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

// Appends what the library has made available so far to the raw file, until it has nothing left.
class SampleDrain {
 public:
  SampleDrain(ReadtypeFunction readtypeMBR, LastErrorStrFunction lastErrorStrMBR,
              RawSampleFile& raw, const char* phonemeFile)
      : readtypeMBR_(readtypeMBR),
        lastErrorStrMBR_(lastErrorStrMBR),
        raw_(raw),
        phonemeFile_(phonemeFile) {}

  // Returns false when the library claims more samples than the buffer holds: its output can no
  // longer be trusted. A negative result ends this drain only (a library error does not stick:
  // the next pass drains again); the first one of a synthesis is reported.
  bool drain() {
    int16_t samples[MbrolaLibrary::kSampleBufferSamples];
    for (;;) {
      const int count =
          readtypeMBR_(samples, MbrolaLibrary::kSampleBufferSamples, kLinearAudioType);
      if (count == 0) return true;
      if (count < 0) {
        reportError(count);
        return true;
      }
      if (count > MbrolaLibrary::kSampleBufferSamples) {
        std::fprintf(stderr,
                     "kavel: the synthesis library reported %d samples for a buffer of %d; the "
                     "synthesis of \"%s\" ends here\n",
                     count, MbrolaLibrary::kSampleBufferSamples, phonemeFile_);
        return false;
      }
      raw_.append(samples, static_cast<size_t>(count));
    }
  }

 private:
  void reportError(int result) {
    if (errorReported_) return;
    errorReported_ = true;
    char text[1024] = {};
    lastErrorStrMBR_(text, static_cast<int>(sizeof text));
    text[sizeof text - 1] = '\0';  // the library's own terminator is not relied on
    std::fprintf(stderr,
                 "kavel: the synthesis library failed while giving the samples of \"%s\" "
                 "(readtype_MBR returned %d: %s); part of this sound may be missing, check the "
                 "phoneme file and the voice\n",
                 phonemeFile_, result, text[0] != '\0' ? text : "no reason given");
  }

  ReadtypeFunction readtypeMBR_;
  LastErrorStrFunction lastErrorStrMBR_;
  RawSampleFile& raw_;
  const char* phonemeFile_;
  bool errorReported_ = false;
};

// Creates the raw work file; null (nothing is truncated) when it cannot be opened, is a link or is
// not a regular file.
std::FILE* createRawFile() {
  const int fd = platform::openWorkFile(kRawWorkFile, true);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

void MbrolaLibrary::synthesize(const char* phonemeFile, const char* waveFile) {
  synthesizeToWave(phonemeFile, waveFile);
}

bool MbrolaLibrary::synthesizeToWave(const char* phonemeFile, const char* waveFile) {
  // With no usable library or voice, no entry may be called; the reason is in startupReport().
  if (!usable() || voiceState_ != VoiceState::kReady) return false;
  const auto writeMBR = entry<EntryType::write_MBR>(kEntry_write_MBR);
  const auto flushMBR = entry<EntryType::flush_MBR>(kEntry_flush_MBR);
  const auto readtypeMBR = entry<EntryType::readtype_MBR>(kEntry_readtype_MBR);

  flushMBR();
  PhonemeFileReader phonemes;
  phonemes.open(phonemeFile);
  std::FILE* raw = phonemes.isOpen() ? createRawFile() : nullptr;
  if (raw == nullptr) {
    // The box's wording is the agent's own. A process out of descriptors (many bus peers) is
    // not a file's fault: that cause goes to stderr beside the box.
    if (errno == EMFILE || errno == ENFILE)
      std::fprintf(stderr, "kavel: cannot open %s: %s\n",
                   phonemes.isOpen() ? kRawWorkFile : phonemeFile, std::strerror(errno));
    phonemes.close();
    platform::postMessageBox("Error", "Can't open I/O file", platform::BoxIcon::kError);
    return false;
  }

  RawSampleFile rawSamples(raw);
  SampleDrain samples(readtypeMBR, entry<EntryType::lastErrorStr_MBR>(kEntry_lastErrorStr_MBR),
                      rawSamples, phonemeFile);
  bool synthesisEnded = false;
  while (!phonemes.finished() && !synthesisEnded) {
    passLines(phonemes, writeMBR);
    synthesisEnded = !samples.drain();
  }
  if (phonemes.readError() != 0) {
    std::fprintf(stderr,
                 "kavel: reading the phoneme file \"%s\" failed (%s); the rest is not spoken\n",
                 phonemeFile, std::strerror(phonemes.readError()));
  }
  flushMBR();
  // What the final flush made available belongs to this file: left in the library it would be
  // heard after this file's silence, at the start of the next message.
  if (!synthesisEnded) samples.drain();

  phonemes.close();
  rawSamples.close();
  const bool complete =
      !rawSamples.failed() && writeWave(waveFile, kRawWorkFile, kBitsPerSample, kSampleRate) > 0;
  std::remove(kRawWorkFile);
  return complete;
}

int MbrolaLibrary::speak(const char* phonemeFile) {
  if (!usable() || voiceState_ != VoiceState::kReady) return 1;
  // A sound that could not be written whole is never played, nor whatever holds the WAV file's
  // name: the alert tone says that something went wrong, as for a file that cannot be played.
  if (synthesizeToWave(phonemeFile, kWaveWorkFile)) {
    platform::playSoundSync(kWaveWorkFile);
  } else {
    platform::playAlertToneSync();
  }
  std::remove(kWaveWorkFile);  // a failure to delete changes nothing for the next message
  return 1;
}
