// One loaded voice and everything between phoneme text and output samples: line assembly, symbol
// mapping, the synthesizer, rate conversion, volume and sample formats. Not thread-safe; the C
// entries serialise calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "diphone_database.h"
#include "renderer.h"
#include "voice_data.h"

typedef struct soxr* soxr_t;

namespace voice {

struct ErrorState {
  int code = 0;
  std::string text;
  void set(int c, std::string t) {
    code = c;
    text = std::move(t);
  }
};

// Soft limit: the text is still taken, but the caller is asked to drain first.
constexpr size_t kDrainAdvisedPhonemes = 4096;
// Hard limit: past it, text is refused until samples are read.
constexpr size_t kMaxQueuedPhonemes = 65536;
constexpr size_t kMaxQueuedPitchPoints = 1 << 20;
// One read produces at most this many samples, whatever count it is given.
constexpr size_t kMaxReadSamples = 1 << 20;

class Engine {
 public:
  // Loads the voice at `path` with the rename and clone lists (null for none). On failure,
  // returns null with the error set (-40, -41, -42).
  static std::unique_ptr<Engine> open(const std::string& path, const char* renames,
                                      const char* clones, ErrorState& error);
  // Same from voice text already in memory (`origin` names it in messages).
  static std::unique_ptr<Engine> fromText(std::string_view text, const std::string& origin,
                                          const char* renames, const char* clones,
                                          ErrorState& error);
  ~Engine();

  int write(std::string_view text, ErrorState& error);
  int flush(ErrorState& error);
  int read(void* buffer, int count, int audioType, ErrorState& error);
  void reset();
  // Queues one phone from the phone-object interface.
  void pushPhone(const std::string& symbol, double durationMs, const std::vector<PitchPoint>& pitch,
                 ErrorState& error);

  bool setRate(int rate, ErrorState& error);
  int rate() const { return outputRate_; }
  void setVolume(float v) { volume_ = v; }
  float volume() const { return volume_; }
  void setNoError(bool on) { noError_ = on; }
  bool noError() const { return noError_; }
  const VoiceData& voice() const { return voice_; }
  std::string info(int index) const;  // "" past the last

 private:
  Engine() = default;
  bool applyMappings(const char* renames, const char* clones, ErrorState& error);
  bool openDiphones(const std::string& origin, ErrorState& error);
  int takeLine(std::string_view line, ErrorState& error);
  int queuePhoneme(const std::string& symbol, double durationMs,
                   const std::vector<PitchPoint>& pitch, std::string_view lineText,
                   ErrorState& error);
  bool produce(size_t wanted, ErrorState& error);
  void emit(const float* samples, size_t n);

  VoiceData voice_;
  std::shared_ptr<const DiphoneDatabase> database_;  // diphone voices only
  std::unique_ptr<Renderer> synth_;
  std::unordered_map<std::string, std::vector<int>> symbols_;
  std::string partialLine_;
  bool discardingLine_ = false;
  int lineNumber_ = 0;
  bool noError_ = false;
  float volume_ = 1.0f;
  int outputRate_ = 16000;
  soxr_t resampler_ = nullptr;
  std::vector<int16_t> output_;
  size_t outputHead_ = 0;
  std::vector<float> scratch_, resampled_;
};

}  // namespace voice
