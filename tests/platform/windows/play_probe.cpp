// Plays WAV files through the platform's sound player, for the sound tests under wine:
//   play_probe DEVICE RECORD|- FILE... [cut=MS]
// Each file is played to its end with a play-position observer (which asks for a cut MS ms into
// each sound when cut=MS is given); one line per file:
//   played FILE result=played|cut|not-played frames=N rate=R reports=K monotonic=yes|no ms=T
//     heard=H   (ms until the position first reached the end of the sound the file holds)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sound_player.h"

namespace {

class Observer : public platform::PlaybackObserver {
 public:
  void onPlayed(uint64_t frames, unsigned rate) override {
    if (frames < frames_) monotonic_ = false;
    if (frames > 0 && frames >= total_ && heardMs_ < 0)
      heardMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start_)
                     .count();
    frames_ = frames;
    rate_ = rate;
    ++reports_;
  }
  bool cutRequested() override {
    return cutMs_ >= 0 &&
           std::chrono::steady_clock::now() - start_ >= std::chrono::milliseconds(cutMs_);
  }

  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  uint64_t total_ = 0;  // frames the file holds
  long cutMs_ = -1;     // when to ask for a cut; never when negative
  long long heardMs_ = -1;
  uint64_t frames_ = 0;
  unsigned rate_ = 0;
  unsigned reports_ = 0;
  bool monotonic_ = true;
};

const char* name(platform::PlaybackResult result) {
  switch (result) {
    case platform::PlaybackResult::kPlayed:
      return "played";
    case platform::PlaybackResult::kCut:
      return "cut";
    case platform::PlaybackResult::kNotPlayed:
      break;
  }
  return "not-played";
}

// The frames of a 16-bit mono WAV file with a 44-byte header; 0 for anything else.
uint64_t framesIn(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 0;
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fclose(file);
  return size > 44 ? static_cast<uint64_t>(size - 44) / 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: play_probe DEVICE RECORD|- FILE...\n");
    return 2;
  }
  platform::setSoundDevice(argv[1]);
  if (std::strcmp(argv[2], "-") != 0 && !platform::recordSoundsTo(argv[2])) {
    std::fprintf(stderr, "cannot record to %s: %s\n", argv[2], platform::recordingError().c_str());
    return 2;
  }
  long cutMs = -1;
  if (std::strncmp(argv[argc - 1], "cut=", 4) == 0) {
    cutMs = std::atol(argv[argc - 1] + 4);
    --argc;
  }
  for (int i = 3; i < argc; ++i) {
    Observer observer;
    observer.cutMs_ = cutMs;
    observer.total_ = framesIn(argv[i]);
    platform::PlaybackOptions options;
    options.observer = &observer;
    const auto start = std::chrono::steady_clock::now();
    const platform::PlaybackResult result = platform::playSound(argv[i], options);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf(
        "played %s result=%s frames=%llu rate=%u reports=%u monotonic=%s ms=%lld heard=%lld\n",
        argv[i], name(result), static_cast<unsigned long long>(observer.frames_), observer.rate_,
        observer.reports_, observer.monotonic_ ? "yes" : "no", static_cast<long long>(ms),
        observer.heardMs_);
    std::fflush(stdout);
  }
  return 0;
}
