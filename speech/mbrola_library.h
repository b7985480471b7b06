// The run-time binding to the synthesis library (libmbrola.so; mbrola.dll on Windows) and the
// speech operations built on it: phoneme file -> raw samples -> WAV file -> synchronous playback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/dynamic_library.h"
#include "platform/sound_player.h"
#include "voice/mbrola_entries.h"

class MbrolaLibrary {
 public:
  static constexpr size_t kErrorTextCapacity = 4096;
  static constexpr size_t kLineBufferBytes = 4096;  // a line piece and its terminator
  static constexpr int kSampleBufferSamples = 4096;
  static constexpr int kErrorNone = 0;
  static constexpr int kErrorNotFound = 1;
  static constexpr int kErrorNotValid = 2;
  static constexpr int kEntryCount = MBROLA_ENTRY_COUNT;
  static_assert(kEntryCount == 23);
  // The work files of a synthesis, in the current folder: the raw samples and the WAV file.
  static constexpr char kRawWorkFile[] = "~temp";
  static constexpr char kWaveWorkFile[] = "~temp.wav";
  // writeWave's result when the WAV file could not be written whole.
  static constexpr int kWaveNotWritten = -2;
  // The sound every synthesis produces: 16-bit linear mono at 16000 samples per second.
  static constexpr uint16_t kBitsPerSample = 16;
  static constexpr uint32_t kSampleRate = 16000;
  // The largest raw file whose size, and the RIFF size 36 + N, fit the 32-bit header fields.
  static constexpr uint64_t kMaxRawBytes = 0xFFFFFFFFull - 36;

  // The entries' function pointer types: EntryType::write_MBR...
#define KAVEL_ENTRY_TYPE(name, result, parameters) using name = result(*) parameters;
  struct EntryType {
    MBROLA_ENTRIES(KAVEL_ENTRY_TYPE)
  };
#undef KAVEL_ENTRY_TYPE

  // The synthesis library's entries, in the order in which they are resolved and stored (the
  // order of MBROLA_ENTRIES).
  static const char* const kEntryNames[kEntryCount];

  // Loads `libraryName` (dlopen, so a bare name is looked up on LD_LIBRARY_PATH, then beside the
  // program through its RUNPATH) and resolves the 23 entries. Records errorCode 1 ("Mbrola Library
  // not found") when it cannot be loaded, or 2 ("Not a valid DLL") when an entry is missing; the
  // library is then released and none of its entries is ever called. Shows nothing.
  explicit MbrolaLibrary(const char* libraryName);
  // Does nothing: the library stays loaded, and close_MBR is not called, until the process ends.
  ~MbrolaLibrary();
  MbrolaLibrary(const MbrolaLibrary&) = delete;
  MbrolaLibrary& operator=(const MbrolaLibrary&) = delete;

  // Calls init_MBR(databaseName) and returns its result (negative on failure; the library's text
  // for it is kept for startupReport()). With an unusable binding the library is not called and -1
  // is returned. Call it once, at start-up, before any synthesis, from one thread.
  int initDatabase(const char* databaseName);
  // Makes `databaseName` the voice of the syntheses that follow, the library holding one voice at
  // a time: the loaded voice is released (close_MBR, never after a failed initialisation, which a
  // real library does not survive), then init_MBR(databaseName). True when it loaded; otherwise
  // false with the library's reason in `error`, and no voice is loaded until the next load.
  // Never during a synthesis: from the thread that synthesizes, between two of them.
  bool loadVoice(const char* databaseName, std::string& error);
  // The voice the library holds now, "" when none.
  const std::string& loadedVoice() const { return loadedVoice_; }

  // Synthesizes `phonemeFile` into "~temp.wav" in the current directory, plays it to its end on
  // platform::soundDevice() and deletes it. Returns 1 in every case. With an unusable binding or
  // after a failed initDatabase it plays nothing (that failure is in startupReport()). A sound
  // that could not be written whole (a failure reported by synthesize or writeWave) is not
  // played; the alert tone is played instead.
  // One caller at a time: the work files and the library's state are shared.
  int speak(const char* phonemeFile);
  // speak, with the playback's gain and observer. The observer's cutRequested() is also asked
  // between the lines given to the library: a cut ends the synthesis there and nothing is played.
  // Returns 1 in every case; the observer knows whether it cut the sound.
  int speak(const char* phonemeFile, const platform::PlaybackOptions& options);

  // Feeds `phonemeFile` line by line to the library (flush first and last), streams the samples
  // into "~temp" and wraps them into `waveFile`, then deletes "~temp". A phoneme file or "~temp"
  // that cannot be opened (or that is a symbolic link or not a regular file) gives the "Can't
  // open I/O file" box, without waiting for it to be dismissed, and no WAV file. After the final
  // flush the library is drained until it has nothing left, so every sample of this file is in
  // this file's WAV and none is left for the next. A failed write of the samples or of the WAV
  // file is reported on one stderr line and leaves no WAV file. Does nothing with an unusable
  // binding or without a successful initDatabase.
  void synthesize(const char* phonemeFile, const char* waveFile);

  // Wraps the raw samples of `rawFile` into the RIFF WAVE file `waveFile` (one channel), copying in
  // blocks of 256 bytes. Returns -1 when the raw file cannot be opened (after the "Can't open
  // output file" box) or is larger than kMaxRawBytes (after a box saying so); no WAV file is
  // written then. Returns kWaveNotWritten when `waveFile` cannot be written whole: it cannot be
  // created, is a symbolic link or not a regular file, a write fails, or the raw file holds fewer
  // bytes than its size said (the header would describe a longer sound); one stderr line names
  // the file and what to do, and no partial WAV file is left. Otherwise returns the size of the
  // last piece written, always above 0: that of the last block, or 4 (the data chunk size) for an
  // empty raw file. Boxes are not waited for. Uses none of the library's entries.
  int writeWave(const char* waveFile, const char* rawFile, uint16_t bitsPerSample,
                uint32_t sampleRate);

  int errorCode() const { return errorCode_; }
  const char* lastErrorText() const { return lastErrorText_; }
  // True when the library was loaded with all 23 entries.
  bool usable() const { return errorCode_ == kErrorNone; }
  // What the user must be told once the event loop runs: an unusable binding or a failed voice
  // initialisation, each with what to do. "" when all is well.
  std::string startupReport() const;

 private:
  // The entries' places in entries_: kEntry_write_MBR...
#define KAVEL_ENTRY_INDEX(name, result, parameters) kEntry_##name,
  enum Entry { MBROLA_ENTRIES(KAVEL_ENTRY_INDEX) };
#undef KAVEL_ENTRY_INDEX

  enum class VoiceState { kNotInitialised, kReady, kFailed };

  template <typename Function>
  Function entry(Entry which) const {
    return reinterpret_cast<Function>(entries_[which]);
  }
  void resolveEntries();
  // init_MBR(databaseName), setting voiceState_ and loadedVoice_; the library's text in `error`
  // on failure. Returns init_MBR's result (-1 with an unusable binding).
  int initVoice(const char* databaseName, std::string& error);
  // synthesize, telling whether `waveFile` now holds the whole sound.
  // `observer` (may be null) can end it early, which also gives false.
  bool synthesizeToWave(const char* phonemeFile, const char* waveFile,
                        platform::PlaybackObserver* observer = nullptr);

  // The binding's own fields, in this order.
  char lastErrorText_[kErrorTextCapacity] = {};
  int errorCode_ = kErrorNone;
  platform::LibraryHandle module_ = nullptr;
  void* entries_[kEntryCount] = {};

  // What startupReport() needs to tell the user what went wrong and what to do.
  std::string libraryName_;
  std::string loaderText_;      // the loader's text when loading failed
  std::string refusedPath_;     // the file that was refused for missing entries
  std::string missingEntries_;  // their names, separated by ", "
  VoiceState voiceState_ = VoiceState::kNotInitialised;
  std::string loadedVoice_;  // the voice of voiceState_ kReady
  // The start-up voice (initDatabase), for startupReport(): later loads do not change it.
  bool startupVoiceFailed_ = false;
  std::string databaseName_;
  int initResult_ = 0;
  std::string initErrorText_;  // lastErrorStr_MBR after a failed init_MBR
};

// The process-wide binding, built during static initialisation with the platform's file name of
// the library "mbrola" ("libmbrola.so", "mbrola.dll").
extern MbrolaLibrary mbrolaLibrary;
