// group2voice: converts a residual-excited LPC diphone group file into the engine's diphone
// database. Each unit's waveform is rebuilt from its residual and its pitch-synchronous LPC
// frames, its pitch marks are classed voiced or not by how alike the periods on either side are,
// and unit levels are matched at the phone centres where units meet, so that joins carry no
// step in loudness.
//
//   group2voice [--or-skip] [--voice FILE.voice] GROUP_FILE OUT.dph
//
// --voice: the voice that will speak the database. Its phonemes' classes decide the voicing of
// the marks in each phone's part of a unit where acoustics alone are unsure: a vowel, glide,
// liquid or nasal is voiced unless its period is noise (aspiration), a silence never is, an
// obstruent is judged by its periods (a vowel's last periods often lie past its boundary).
//
// --or-skip: a missing or malformed group file, one past the bounds of what it may make the
// converter hold (group_file.h), or too little memory, is reported in one line and the program
// ends with status 0, OUT removed rather than written, so that a build goes on with the other
// voices. Without it the same line ends the program with status 1.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "diphone_database.h"
#include "group_file.h"
#include "voice_data.h"

namespace {

using group2voice::GroupUnit;

constexpr double kVoicedCorrelation = 0.5;
constexpr double kNoiseCrossingRate = 0.25;  // zero crossings per sample of aspiration or frication
constexpr double kQuietLevel =
    100;  // RMS of a period, on the recording's 16-bit scale, below which it is not voiced
constexpr double kMaxEdgeGain = 3.0;
constexpr double kTargetPeak = 0.6 * 32767;  // the 99.99th percentile of |sample|

struct Rebuilt {
  std::vector<double> samples;
  std::vector<voice::DiphoneMarkRecord> marks;
  uint32_t boundaryMark = 0;
};

// Runs the residual through each frame's all-pole filter; frame i shapes the samples up to its
// own mark, so the filter changes at pitch marks, where a period begins.
bool rebuild(const GroupUnit& unit, Rebuilt& out, std::string& error) {
  const size_t n = unit.residual.size();
  out.samples.assign(n, 0.0);
  size_t frame = 0;
  std::vector<long> markAt;
  for (const auto& f : unit.frames) markAt.push_back(std::lround(f.time * unit.rate));
  for (size_t i = 0; i < n; ++i) {
    while (frame + 1 < unit.frames.size() && markAt[frame] < long(i)) ++frame;
    const std::vector<double>& a = unit.frames[frame].coefficients;
    double acc = unit.residual[i];
    for (size_t k = 0; k < a.size() && k < i; ++k) acc += a[k] * out.samples[i - 1 - k];
    if (!std::isfinite(acc) || std::fabs(acc) > 1e7) {
      error = "the LPC filter of " + unit.left + "-" + unit.right + " is unstable";
      return false;
    }
    out.samples[i] = acc;
  }
  // Marks inside the samples, strictly increasing; the boundary keeps its frame.
  for (size_t i = 0; i < markAt.size(); ++i) {
    const long p = std::clamp<long>(markAt[i], 0, long(n) - 1);
    if (!out.marks.empty() && p <= long(out.marks.back().position)) {
      if (i == unit.boundaryFrame) out.boundaryMark = uint32_t(out.marks.size() - 1);
      continue;
    }
    if (i == unit.boundaryFrame) out.boundaryMark = uint32_t(out.marks.size());
    out.marks.push_back({uint32_t(p), 0});
  }
  return true;
}

double rms(const std::vector<double>& s, long from, long to) {
  from = std::max(from, 0L);
  to = std::min(to, long(s.size()));
  double sum = 0;
  for (long i = from; i < to; ++i) sum += s[size_t(i)] * s[size_t(i)];
  return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

// What the voice says of a phone: -1 unknown, 0 never voiced, 1 voiced unless noise, 2 judged by
// its periods alone.
using PhoneVoicing = std::map<std::string, int>;

PhoneVoicing phoneVoicing(const voice::VoiceData& v) {
  PhoneVoicing out;
  for (const voice::PhonemeData& p : v.phonemes) {
    using C = voice::PhonemeClass;
    const C c = p.phonemeClass;
    int rule = 2;
    if (c == C::kVowel || c == C::kGlide || c == C::kLiquid || c == C::kNasal) rule = 1;
    if (c == C::kSilence) rule = 0;
    auto [it, added] = out.emplace(p.unit, rule);
    if (!added && it->second != rule) it->second = 2;  // allophones disagree: listen instead
  }
  return out;
}

int ruleFor(const PhoneVoicing& voicing, const std::string& phone) {
  auto it = voicing.find(phone);
  return it == voicing.end() ? -1 : it->second;
}

// A mark is voiced when the period before it and the period after it look alike, or when its
// phone is a sonorant and the period is not noise.
void classify(Rebuilt& r, int leftRule, int rightRule) {
  const auto& s = r.samples;
  for (size_t i = 0; i < r.marks.size(); ++i) {
    const int rule = i < r.boundaryMark ? leftRule : rightRule;
    if (rule == 0) continue;
    const long m = r.marks[i].position;
    long period = i + 1 < r.marks.size() ? long(r.marks[i + 1].position) - m
                                         : (i > 0 ? m - long(r.marks[i - 1].position) : 0);
    if (period < 16 || m - period < 0 || m + period > long(s.size())) {
      // No whole period on both sides (a unit's edge): as the mark before it.
      if (i > 0 && (i - 1 < r.boundaryMark) == (i < r.boundaryMark))
        r.marks[i].voiced = r.marks[i - 1].voiced;
      continue;
    }
    double xy = 0, xx = 0, yy = 0;
    for (long k = 0; k < period; ++k) {
      const double x = s[size_t(m - period + k)], y = s[size_t(m + k)];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    long crossings = 0;
    for (long k = 1; k < period; ++k)
      crossings += (s[size_t(m + k)] >= 0) != (s[size_t(m + k - 1)] >= 0);
    const bool loud = std::sqrt((xx + yy) / double(2 * period)) > kQuietLevel;
    const bool periodic = xy > kVoicedCorrelation * std::sqrt(xx * yy);
    const bool noisy = double(crossings) / double(period) > kNoiseCrossingRate;
    r.marks[i].voiced = loud && (periodic || (rule == 1 && !noisy)) ? 1 : 0;
  }
  // The unit's first mark has no period before it: as the mark after it.
  const auto& m = r.marks;
  if (m.size() > 1 && r.boundaryMark > 1 && leftRule != 0 &&
      m[0].position < m[1].position - m[0].position)
    r.marks[0].voiced = m[1].voiced;
}

// Levels at the two ends of a unit: about two periods at each phone centre.
std::pair<double, double> edgeLevels(const Rebuilt& r) {
  const long n = long(r.samples.size());
  const long head = r.marks.size() > 2 ? long(r.marks[2].position) : std::min(n, 320L);
  const long tail = r.marks.size() > 2 ? long(r.marks[r.marks.size() - 3].position) : n - 320;
  return {rms(r.samples, 0, std::max(head, 160L)), rms(r.samples, std::min(tail, n - 160), n)};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Reads at most `limit` bytes and one more, so that a file past the limit is never held whole.
bool readFile(const std::string& path, size_t limit, std::string& data, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  data.clear();
  char chunk[1 << 16];
  while (data.size() <= limit && in.read(chunk, sizeof chunk)) data.append(chunk, sizeof chunk);
  if (data.size() <= limit) data.append(chunk, size_t(in.gcount()));
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

bool convert(const std::string& groupPath, const std::string& outPath, const PhoneVoicing& voicing,
             std::string& error) {
  std::string data;
  if (!readFile(groupPath, group2voice::kMaxGroupFileBytes, data, error)) return false;
  std::vector<GroupUnit> units;
  if (!group2voice::parseGroupFile(data, units, error)) {
    error = groupPath + ": " + error;
    return false;
  }
  if (units.empty()) {
    error = groupPath + " holds no diphones";
    return false;
  }
  // A diphone recorded twice keeps its first recording, as an index lookup would find it.
  std::set<std::pair<std::string, std::string>> seen;
  std::erase_if(units, [&seen](const GroupUnit& u) {
    if (seen.emplace(u.left, u.right).second) return false;
    std::fprintf(stderr, "group2voice: %s-%s appears twice; the first is kept\n", u.left.c_str(),
                 u.right.c_str());
    return true;
  });
  std::vector<Rebuilt> rebuilt(units.size());
  std::map<std::string, std::vector<double>> centreLevels;
  std::vector<std::pair<double, double>> edges(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i].rate != units[0].rate) {
      error = "units at different rates";
      return false;
    }
    if (!rebuild(units[i], rebuilt[i], error)) return false;
    classify(rebuilt[i], ruleFor(voicing, units[i].left), ruleFor(voicing, units[i].right));
    edges[i] = edgeLevels(rebuilt[i]);
    centreLevels[units[i].left].push_back(edges[i].first);
    centreLevels[units[i].right].push_back(edges[i].second);
  }
  std::map<std::string, double> target;
  for (auto& [phone, levels] : centreLevels) target[phone] = median(levels);
  std::vector<double> magnitudes;
  for (size_t i = 0; i < units.size(); ++i) {
    auto gain = [](double want, double have) {
      return have > 1e-9 ? std::clamp(want / have, 1 / kMaxEdgeGain, kMaxEdgeGain) : 1.0;
    };
    const double g0 = gain(target[units[i].left], edges[i].first);
    const double g1 = gain(target[units[i].right], edges[i].second);
    auto& s = rebuilt[i].samples;
    for (size_t k = 0; k < s.size(); ++k) {
      const double x = s.size() > 1 ? double(k) / double(s.size() - 1) : 0;
      s[k] *= g0 + (g1 - g0) * x;
      magnitudes.push_back(std::fabs(s[k]));
    }
  }
  const size_t at = std::min(magnitudes.size() - 1, size_t(double(magnitudes.size()) * 0.9999));
  std::nth_element(magnitudes.begin(), magnitudes.begin() + long(at), magnitudes.end());
  const double scale = magnitudes[at] > 0 ? kTargetPeak / magnitudes[at] : 1;
  std::vector<voice::DiphoneSetUnit> out(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    out[i].left = units[i].left;
    out[i].right = units[i].right;
    out[i].marks = rebuilt[i].marks;
    out[i].boundaryMark = rebuilt[i].boundaryMark;
    for (double v : rebuilt[i].samples)
      out[i].samples.push_back(int16_t(std::lround(std::clamp(v * scale, -32768.0, 32767.0))));
  }
  return voice::writeDiphoneDatabase(outPath, units[0].rate, out, error);
}

bool readVoicing(const std::string& path, PhoneVoicing& voicing, std::string& error) {
  std::string text;
  if (!readFile(path, voice::kMaxVoiceFileBytes, text, error)) return false;
  voice::VoiceData v;
  if (!voice::parseVoice(text, v, error)) {
    error = path + ": " + error;
    return false;
  }
  voicing = phoneVoicing(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool orSkip = false;
  std::string voicePath;
  int first = 1;
  for (; first < argc && argv[first][0] == '-' && argv[first][1] == '-'; ++first) {
    if (std::strcmp(argv[first], "--or-skip") == 0) {
      orSkip = true;
    } else if (std::strcmp(argv[first], "--voice") == 0 && first + 1 < argc) {
      voicePath = argv[++first];
    } else {
      break;
    }
  }
  if (argc - first != 2) {
    std::fprintf(stderr,
                 "usage: group2voice [--or-skip] [--voice FILE.voice] GROUP_FILE OUT.dph\n");
    return 2;
  }
  std::string error;
  PhoneVoicing voicing;
  if (!voicePath.empty() && !readVoicing(voicePath, voicing, error)) {
    std::fprintf(stderr, "group2voice: %s; nothing written\n", error.c_str());
    return 2;
  }
  bool converted = false;
  try {
    converted = convert(argv[first], argv[first + 1], voicing, error);
  } catch (const std::exception& e) {  // std::bad_alloc: less memory than even a bounded file needs
    error = std::string(argv[first]) + ": " + e.what();
  }
  if (!converted) {
    // An older database left from an earlier build must not pass for this one.
    if (orSkip) std::remove(argv[first + 1]);
    std::fprintf(stderr, "group2voice: %s; %s\n", error.c_str(),
                 orSkip ? "this voice is not built (the others are)" : "nothing written");
    return orSkip ? 0 : 1;
  }
  return 0;
}
