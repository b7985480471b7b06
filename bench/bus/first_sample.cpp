// From a phoneme message to the first sample at the sound device, in the handler's order of work:
// writing the phoneme file, synthesis into the raw file, wrapping it into a WAV file, and starting
// the device. Prints the median of each step over repeated runs; with OTHER, also what loading a
// voice costs (close_MBR and init_MBR, as a message whose voice is not the one held begins).
//   first_sample LIBRARY VOICE [RUNS] [DEVICE] [OTHER]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bus/phoneme_file.h"
#include "platform/sound_player.h"
#include "speech/mbrola_library.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Copies the samples of a WAV file (after its 44-byte header) into a raw file.
void extractSamples(const char* wave, const char* raw) {
  std::ifstream in(wave, std::ios::binary);
  in.seekg(44);
  std::ofstream out(raw, std::ios::binary);
  out << in.rdbuf();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: first_sample LIBRARY VOICE [RUNS] [DEVICE] [OTHER]\n");
    return 2;
  }
  const int runs = argc > 3 ? std::atoi(argv[3]) : 50;
  platform::setSoundDevice(argc > 4 ? argv[4] : "null");
  MbrolaLibrary library(argv[1]);
  if (!library.usable() || library.initDatabase(argv[2]) < 0) {
    std::fprintf(stderr, "first_sample: %s\n", library.startupReport().c_str());
    return 1;
  }
  char folder[] = "/tmp/kavel-first-sample-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) return 1;

  std::vector<double> phonemeFile, synthesis, wave, deviceStart;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    writePhonemeFile("tts.pho", "b o~ Z u R");
    phonemeFile.push_back(millisSince(start));

    start = Clock::now();
    library.synthesize("tts.pho", "out.wav");
    double synthesisAndWave = millisSince(start);

    extractSamples("out.wav", "samples.raw");
    start = Clock::now();
    library.writeWave("again.wav", "samples.raw", 16, 16000);
    double waveOnly = millisSince(start);
    wave.push_back(waveOnly);
    synthesis.push_back(synthesisAndWave - waveOnly);

    // One sample: opening, configuring and starting the device, with almost nothing to play.
    std::ofstream("one.raw", std::ios::binary).write("\0\0", 2);
    library.writeWave("one.wav", "one.raw", 16, 16000);
    start = Clock::now();
    platform::playSoundSync("one.wav");
    deviceStart.push_back(millisSince(start));
  }
  struct stat info {};
  stat("out.wav", &info);
  std::printf("phoneme message -> first sample, medians of %d runs (%lld bytes of sound):\n", runs,
              static_cast<long long>(info.st_size));
  std::printf("  phoneme file   %8.3f ms\n", median(phonemeFile));
  std::printf("  synthesis      %8.3f ms\n", median(synthesis));
  std::printf("  WAV writing    %8.3f ms\n", median(wave));
  std::printf("  device start   %8.3f ms (device %s)\n", median(deviceStart),
              platform::soundDevice());
  if (argc > 5) {
    std::vector<double> toOther, back;
    std::string error;
    for (int i = 0; i < runs; ++i) {
      for (auto [name, times] : {std::pair{argv[5], &toOther}, std::pair{argv[2], &back}}) {
        const auto start = Clock::now();
        if (!library.loadVoice(name, error)) {
          std::fprintf(stderr, "first_sample: %s: %s\n", name, error.c_str());
          return 1;
        }
        times->push_back(millisSince(start));
        library.synthesize("tts.pho", "out.wav");  // the voice speaks, as the message after it
      }
    }
    std::printf("voice switch (close_MBR, init_MBR), medians of %d runs:\n", runs);
    std::printf("  %s -> %s %8.3f ms\n", argv[2], argv[5], median(toOther));
    std::printf("  %s -> %s %8.3f ms\n", argv[5], argv[2], median(back));
  }
  for (const char* name : {"tts.pho", "out.wav", "samples.raw", "again.wav", "one.raw", "one.wav"})
    unlink(name);
  rmdir(folder);
  return 0;
}
