// Synthesizes a long phoneme file (three minutes by default) through the loaded libmbrola.so
// (French syllables for fr3, random symbols of the voice's inventory for any other voice)
// and prints audio seconds per CPU second and the peak resident memory. Runs five times and
// quotes the median.
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "mbrola.h"

namespace {

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A deterministic French-like phoneme stream: syllables of consonant + vowel, pauses, some
// pitch points, the way Kavel and hand-written files mix them.
std::vector<std::string> makeLines(double seconds) {
  const char* vowels[] = {"a", "i", "e", "E", "o", "O", "u", "y", "2", "@", "a~", "o~", "e~"};
  const char* consonants[] = {"p", "t", "k", "b", "d", "g", "f", "s", "S",
                              "v", "z", "Z", "m", "n", "l", "R", "j", "w"};
  std::vector<std::string> lines;
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  double ms = 0;
  while (ms < seconds * 1000) {
    const double c = 60 + next() % 40, v = 80 + next() % 60;
    lines.push_back(std::string(consonants[next() % 18]) + " " + std::to_string(int(c)) + "\n");
    std::string vowel = std::string(vowels[next() % 13]) + " " + std::to_string(int(v));
    if (next() % 2) vowel += " 50 " + std::to_string(100 + next() % 40);
    lines.push_back(vowel + "\n");
    ms += c + v;
    if (next() % 8 == 0) {
      lines.push_back("_ 200\n");
      ms += 200;
    }
  }
  lines.push_back("_ 100\n");
  return lines;
}

// For any other voice: random symbols of its own inventory, 90 ms each with one pitch point,
// and a pause now and then.
std::vector<std::string> makeInventoryLines(const std::string& inventory, double seconds) {
  std::vector<std::string> symbols;
  for (size_t i = 0; i < inventory.size();) {
    const size_t j = std::min(inventory.find(' ', i), inventory.size());
    if (j > i && inventory.compare(i, j - i, "_") != 0)
      symbols.push_back(inventory.substr(i, j - i));
    i = j + 1;
  }
  std::vector<std::string> lines;
  uint32_t seed = 12345;
  for (double ms = 0; ms < seconds * 1000 && !symbols.empty(); ms += 90) {
    seed = seed * 1664525u + 1013904223u;
    lines.push_back(symbols[(seed >> 8) % symbols.size()] + " 90 50 " +
                    std::to_string(100 + (seed >> 4) % 40) + "\n");
    if ((seed >> 12) % 16 == 0) lines.push_back("_ 200\n");
  }
  lines.push_back("_ 100\n");
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  std::string voice = argc > 1 ? argv[1] : "fr3";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 180;
  void* h = dlopen(KAVEL_BIN_DIR "/libmbrola.so", RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "voice_bench: %s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<decltype(&init_MBR)>(dlsym(h, "init_MBR"));
  auto write = reinterpret_cast<decltype(&write_MBR)>(dlsym(h, "write_MBR"));
  auto flush = reinterpret_cast<decltype(&flush_MBR)>(dlsym(h, "flush_MBR"));
  auto read = reinterpret_cast<decltype(&readtype_MBR)>(dlsym(h, "readtype_MBR"));
  auto reset = reinterpret_cast<decltype(&reset_MBR)>(dlsym(h, "reset_MBR"));
  if (!init || !write || !flush || !read || !reset || init(voice.data()) != 0) {
    std::fprintf(stderr, "voice_bench: cannot load voice %s\n", voice.c_str());
    return 1;
  }
  auto info = reinterpret_cast<decltype(&getDatabaseInfo_MBR)>(dlsym(h, "getDatabaseInfo_MBR"));
  std::vector<std::string> lines;
  if (voice == "fr3") {
    lines = makeLines(seconds);
  } else {
    char inventory[4096] = "";
    if (info) info(inventory, sizeof inventory, 4);
    lines = makeInventoryLines(inventory, seconds);
  }
  std::vector<double> ratios;
  long samples = 0;
  for (int run = 0; run < 5; ++run) {
    reset();
    samples = 0;
    int16_t buffer[4096];
    const double start = cpuSeconds();
    for (std::string& line : lines) {
      write(line.data());
      for (int n; (n = read(buffer, 4096, 0)) > 0;) samples += n;
    }
    flush();
    for (int n; (n = read(buffer, 4096, 0)) > 0;) samples += n;
    const double cpu = cpuSeconds() - start;
    ratios.push_back(double(samples) / 16000.0 / cpu);
  }
  std::sort(ratios.begin(), ratios.end());
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("voice %s: %.1f s of audio, %zu phonemes\n", voice.c_str(), double(samples) / 16000,
              lines.size());
  std::printf("speed: median %.0f audio seconds per CPU second (min %.0f, max %.0f, 5 runs)\n",
              ratios[2], ratios[0], ratios[4]);
  std::printf("peak resident memory of the whole process: %.1f MB\n",
              double(usage.ru_maxrss) / 1024);
  return 0;
}
