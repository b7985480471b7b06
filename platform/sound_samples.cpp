/*
 * Holds the sound device's name and the problem texts already printed, both behind one mutex, so
 * threads can set, copy and report at once. Beside this state stand two pieces of sample
 * arithmetic that take no lock: the generated alert tone and the gain. A problem's exact text is
 * its key, so a differing message is printed again.
 */
#include "platform/sound_samples.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/sound_player.h"

namespace platform {
namespace {

std::mutex deviceMutex;
std::string device = "default";
std::set<std::string> reportedFailures;  // guarded by deviceMutex

std::vector<int16_t> makeAlertTone() {
  // 180 ms of 880 Hz, faded in and out over 10 ms so that it does not click.
  constexpr double kPi = 3.14159265358979323846;
  // 16000 * 180 / 1000 gives 2880 samples, and each fade takes 160.
  constexpr size_t kSamples = kAlertToneRate * 180 / 1000;
  constexpr size_t kFade = kAlertToneRate * 10 / 1000;
  std::vector<int16_t> tone(kSamples);
  for (size_t i = 0; i < kSamples; ++i) {
    double gain = 1.0;
    if (i < kFade) gain = static_cast<double>(i) / kFade;
    // The last sample, i = 2879, gets a gain of 1/160.
    if (kSamples - i < kFade) gain = static_cast<double>(kSamples - i) / kFade;
    tone[i] = static_cast<int16_t>(std::lround(
        8000.0 * gain * std::sin(2.0 * kPi * 880.0 * static_cast<double>(i) / kAlertToneRate)));
  }
  return tone;
}

}  // namespace

void setSoundDevice(const char* name) {
  std::lock_guard<std::mutex> lock(deviceMutex);
  device = name;
}

const char* soundDevice() {
  std::lock_guard<std::mutex> lock(deviceMutex);
  return device.c_str();
}

std::string currentSoundDevice() {
  std::lock_guard<std::mutex> lock(deviceMutex);
  return device;
}

void reportSoundProblemOnce(const std::string& text) {
  std::lock_guard<std::mutex> lock(deviceMutex);
  if (!reportedFailures.insert(text).second) return;
  std::fprintf(stderr, "kavel: %s\n", text.c_str());
  std::fflush(stderr);
}

std::span<const int16_t> alertTone() {
  // Built on the first call and kept, so the returned span stays valid.
  static const std::vector<int16_t> tone = makeAlertTone();
  return tone;
}

void applyGain(int16_t* samples, size_t count, double gain) {
  if (gain == 1.0) return;
  for (size_t i = 0; i < count; ++i) {
    const long scaled = std::lround(samples[i] * gain);
    // Without the clamp, 20000 at gain 2 would wrap to -25536 instead of stopping at 32767.
    samples[i] = static_cast<int16_t>(std::clamp(scaled, -32768L, 32767L));
  }
}

}  // namespace platform
