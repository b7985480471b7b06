// A voice as data: its phoneme inventory and each phoneme's acoustic targets, parsed from a
// .voice text file (format in voices/README.md). Nothing here knows a particular language.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace voice {

enum class PhonemeClass {
  kVowel,
  kGlide,
  kLiquid,
  kNasal,
  kStop,
  kFricative,
  kAffricate,
  kAspirate,
  kSilence
};

enum class SynthesisMethod { kFormant, kDiphone };

struct PhonemeData {
  std::string symbol;
  std::string unit;  // diphone voices: the database's name of this phoneme
  PhonemeClass phonemeClass = PhonemeClass::kSilence;
  bool voiced = false;
  double formants[4] = {500, 1500, 2500, 3300};  // onset targets for a diphthong
  double bandwidths[3] = {60, 90, 150};
  bool hasEnd = false;
  double formantsEnd[3] = {0, 0, 0};    // offset targets of a diphthong
  double nasalPole = 0, nasalZero = 0;  // 0: no nasal coupling
  // Source levels in dB (0 = off); -1 until set, then the class default (see voices/README.md).
  double voicingDb = -1, aspirationDb = -1, fricationDb = -1;
  double parallelDb[6] = {0, 0, 0, 0, 0, 0};            // A2..A6, AB
  double noisePole = 0, noisePoleBw = 0;                // 0: the voice's F6
  double locus = 0, locusK = 0.5, locusMinVowelF2 = 0;  // locus 0: none
  // A nasal consonant's antiresonance by place: a zero at F (bandwidth zeroBw) in a notch whose
  // pole at the same F (bandwidth poleBw) restores the level away from it. F 0: none.
  double notchF = 0, notchZeroBw = 0, notchPoleBw = 0;
  double nasalRise = 0;  // fraction of the phoneme over which the nasal coupling grows
  // A vowel's own movement: F1..F3 change by these (offset minus onset, Hz) along the phoneme,
  // linearly, its middle on the targets.
  double drift[3] = {0, 0, 0};
  double closureMs = 0, burstMs = 0, votMs = 0;
  double closureVoicingDb = -1, burstDb = -1;
  bool burstFollowsVowel = false;
  bool inheritFormants = false;
  double durationMs = 100;
  double transitionF1Ms = 0, transitionF2Ms = 0;  // 0: the class default
  double boundaryWeight = -1;                     // <0: the class default
};

struct Alias {
  std::string symbol;
  std::vector<int> sequence;  // phoneme indices; the duration is shared equally
};

// Diphone voices: where the unit from phone `left` to phone `right` would play, the database's
// unit from `byLeft` to `byRight` plays instead (database phone names).
struct UnitReplacement {
  std::string left, right, byLeft, byRight;
};

struct VoiceData {
  std::string name, language, gender, description;
  int rate = 16000;
  SynthesisMethod method = SynthesisMethod::kFormant;
  std::string database;  // diphone voices: the database file, relative to the voice file's folder
  bool clusterUnits = false;  // diphone voices: play the database's units recorded in clusters
  double joinSmoothingMs =
      0;  // diphone voices: blend the two units this long either side of a join
  std::vector<UnitReplacement> unitReplacements;
  double gainDb = 0, noiseGainDb = 0, aspirationGainDb = 0, breathinessDb = 0;
  double f0Start = 130, f0Onset = 115, f0Floor = 95, f0Final = 88, declinationHzPerS = 10;
  double openQuotient = 0.55, tiltDb = 8, flutterPercent = 25;
  double f5 = 3850, b5 = 200, f6 = 4900, b6 = 1000;
  // Source irregularities, in percent of the period length and of the pulse amplitude, drawn
  // afresh for each glottal period.
  double jitterPercent = 0, shimmerPercent = 0;
  // A steady noise under everything the voice says, in dB of full scale (RMS); 0: none.
  double noiseFloorDb = 0;
  // The twice-differenced voicing source into the cascade's F6 (level in dB on the voicing's
  // scale, 0: off): the energy of voiced sounds at F6 and above.
  double highBandDb = 0;
  std::vector<PhonemeData> phonemes;
  std::vector<Alias> aliases;
  int silenceIndex = -1;  // the phoneme "_", required

  int find(std::string_view symbol) const;
};

constexpr size_t kMaxVoiceFileBytes = 1 << 20;
constexpr size_t kMaxVoicePhonemes = 256;

// Parses a voice file. On failure returns false with `error` naming the line and what is wrong.
bool parseVoice(std::string_view text, VoiceData& voice, std::string& error);

}  // namespace voice
