// A small diphone voice that the tests make themselves: synthetic units written with the
// database writer into a temporary folder, with a .voice file beside them, so that the diphone
// method is tested without the Debian data and with waveforms whose pitch marks, levels and
// edges are known exactly.
//
// Every unit runs from the centre of one phone to the centre of the next: kFixtureHalf samples of
// its first phone, then kFixtureHalf of its second, the boundary mark between them. A voiced
// phone is a train of smooth pulses through one resonance, a pitch mark at the start of each
// period of kFixturePeriod samples (100 Hz), voiced = 1; a noise phone is uniform noise with
// unvoiced marks every kFixtureNoiseMark samples; the pause is the same at a low level.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef _WIN32
#include <process.h>
#endif

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "diphone_database.h"

namespace voicetest {

inline constexpr int kFixtureRate = 16000;
inline constexpr int kFixturePeriod = 160;
inline constexpr int kFixtureNoiseMark = 80;
inline constexpr int kFixtureHalf = 1280;

enum class FixtureSound { kPause, kVoiced, kNoise };

struct FixturePhone {
  const char* unit;  // the database's name
  FixtureSound sound;
  double level;      // peak of a period, or bound of the noise, on the 16-bit scale
  double formantHz;  // voiced phones: their one resonance
};

// In the database's order: the pause first.
inline const FixturePhone kFixturePhones[] = {
    {"pau", FixtureSound::kPause, 40, 0},    {"a", FixtureSound::kVoiced, 9000, 700},
    {"i", FixtureSound::kVoiced, 7000, 300}, {"o", FixtureSound::kVoiced, 8000, 450},
    {"u", FixtureSound::kVoiced, 6000, 350}, {"m", FixtureSound::kVoiced, 900, 250},
    {"n", FixtureSound::kVoiced, 1100, 280}, {"y", FixtureSound::kVoiced, 5000, 320},
    {"s", FixtureSound::kNoise, 3000, 0},
};

// The units the database lacks on purpose: o before s is built from o into the pause and the
// pause into s; u has no unit into the pause at all, so its second half comes from its first unit.
inline const std::set<std::pair<std::string, std::string>> kFixtureMissing = {{"o", "s"},
                                                                              {"u", "pau"}};

inline const FixturePhone& fixturePhone(const std::string& unit) {
  for (const FixturePhone& p : kFixturePhones) {
    if (unit == p.unit) return p;
  }
  return kFixturePhones[0];
}

// One period of a voiced phone in its steady state: it starts where the previous period ends, so
// periods of one phone follow each other without a step.
inline std::vector<double> fixturePeriod(const FixturePhone& p) {
  const double r = std::exp(-M_PI * 120.0 / kFixtureRate);
  const double c = 2 * r * std::cos(2 * M_PI * p.formantHz / kFixtureRate);
  constexpr int kPulse = 16;
  double y1 = 0, y2 = 0;
  std::vector<double> last(kFixturePeriod);
  for (int k = 0; k < 6; ++k) {
    for (int n = 0; n < kFixturePeriod; ++n) {
      const double e = n < kPulse ? 0.5 - 0.5 * std::cos(2 * M_PI * n / kPulse) : 0;
      const double y = e + c * y1 - r * r * y2;
      y2 = y1;
      y1 = y;
      last[size_t(n)] = y;
    }
  }
  double peak = 0;
  for (double v : last) peak = std::max(peak, std::fabs(v));
  for (double& v : last) v *= p.level / peak;
  return last;
}

// One phone's half of a unit, with its marks (positions from `offset`).
inline void appendHalf(const FixturePhone& p, uint32_t offset, uint32_t& seed,
                       std::vector<int16_t>& samples,
                       std::vector<voice::DiphoneMarkRecord>& marks) {
  if (p.sound == FixtureSound::kVoiced) {
    const std::vector<double> period = fixturePeriod(p);
    for (int n = 0; n < kFixtureHalf; ++n) {
      if (n % kFixturePeriod == 0) marks.push_back({offset + uint32_t(n), 1});
      samples.push_back(int16_t(std::lround(period[size_t(n % kFixturePeriod)])));
    }
    return;
  }
  for (int n = 0; n < kFixtureHalf; ++n) {
    if (n % kFixtureNoiseMark == 0) marks.push_back({offset + uint32_t(n), 0});
    seed = seed * 1664525u + 1013904223u;
    const double u = double(seed >> 8) / double(1u << 24) * 2 - 1;
    samples.push_back(int16_t(std::lround(u * p.level)));
  }
}

// Every pair of phones but the missing ones, in the database's order.
inline std::vector<voice::DiphoneSetUnit> fixtureUnits(
    const std::set<std::pair<std::string, std::string>>& missing = kFixtureMissing) {
  std::vector<voice::DiphoneSetUnit> units;
  uint32_t seed = 12345;
  for (const FixturePhone& left : kFixturePhones) {
    for (const FixturePhone& right : kFixturePhones) {
      if (missing.count({left.unit, right.unit})) continue;
      voice::DiphoneSetUnit u;
      u.left = left.unit;
      u.right = right.unit;
      appendHalf(left, 0, seed, u.samples, u.marks);
      u.boundaryMark = uint32_t(u.marks.size());
      appendHalf(right, kFixtureHalf, seed, u.samples, u.marks);
      units.push_back(std::move(u));
    }
  }
  return units;
}

inline std::vector<unsigned char> fixtureDatabase() {
  std::vector<unsigned char> bytes;
  std::string error;
  if (!voice::encodeDiphoneDatabase(kFixtureRate, fixtureUnits(), bytes, error)) bytes.clear();
  return bytes;
}

// The voice: phonemes a i o u m n j s and the silence; j plays the database's y.
inline std::string fixtureVoiceText(const std::string& name, const std::string& database) {
  std::string text = "[voice]\nname = " + name +
                     "\nlanguage = xx\ngender = female\nrate = 16000\nmethod = diphone\n"
                     "database = " +
                     database +
                     "\ndescription = synthetic diphones of the tests\n"
                     "alias = A a\nalias = J n j\n";
  const char* phonemes[][4] = {
      {"a", "a", "vowel", "1"}, {"i", "i", "vowel", "1"},     {"o", "o", "vowel", "1"},
      {"u", "u", "vowel", "1"}, {"m", "m", "nasal", "1"},     {"n", "n", "nasal", "1"},
      {"j", "y", "glide", "1"}, {"s", "s", "fricative", "0"}, {"_", "pau", "silence", "0"}};
  for (const auto& p : phonemes) {
    text += std::string("\n[phoneme ") + p[0] + "]\nclass = " + p[2] + "\nvoiced = " + p[3] +
            "\nunit = " + p[1] + "\n";
  }
  return text;
}

// A folder of its own under the test's temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
#ifdef _WIN32
    // msvcrt has no mkdtemp: a name made unique by the process and a counter, created or not.
    static int counter = 0;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::string candidate = ::testing::TempDir() + "kavel-diphones-" +
                                    std::to_string(_getpid()) + "-" + std::to_string(++counter);
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) path_ = candidate;
    }
#else
    std::string pattern = ::testing::TempDir() + "/kavel-diphones-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
#endif
  }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
#ifdef _WIN32
    // libstdc++'s remove_all loops for ever on Windows when a file of the tree cannot be deleted
    // (a database the library still maps): each entry is removed once, what cannot be is left.
    std::vector<std::filesystem::path> entries;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         !ignored && it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
      entries.push_back(it->path());
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
      std::filesystem::remove(*entry, ignored);
    std::filesystem::remove(path_, ignored);
#else
    std::filesystem::remove_all(path_, ignored);
#endif
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes NAME/NAME.voice under `parent` with `voiceText`, and NAME/NAME.dph holding `database`
// unless it is null; returns the .voice file's path.
inline std::string writeVoiceFolder(const std::string& parent, const std::string& name,
                                    const std::string& voiceText,
                                    const std::vector<unsigned char>* database) {
  const std::string folder = parent + "/" + name;
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/" + name + ".voice") << voiceText;
  if (database) {
    std::ofstream(folder + "/" + name + ".dph", std::ios::binary)
        .write(reinterpret_cast<const char*>(database->data()), std::streamsize(database->size()));
  }
  return folder + "/" + name + ".voice";
}

// The fixture voice "kvfix", made once per process with the database writer: the path of its
// .voice file, or "" with `error` saying why it could not be made.
struct DiphoneFixture {
  std::string path, error;
};

inline const DiphoneFixture& diphoneFixture() {
  static TempFolder folder;
  static const DiphoneFixture fixture = [] {
    DiphoneFixture f;
    const std::string voice =
        writeVoiceFolder(folder.path(), "kvfix", fixtureVoiceText("kvfix", "kvfix.dph"), nullptr);
    const std::string database = folder.path() + "/kvfix/kvfix.dph";
    if (folder.path().empty()) {
      f.error = "no temporary folder";
    } else if (voice::writeDiphoneDatabase(database, kFixtureRate, fixtureUnits(), f.error)) {
      f.path = voice;
    }
    return f;
  }();
  return fixture;
}

}  // namespace voicetest
