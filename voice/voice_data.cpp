/*
 * Turns the text of a voice file into a VoiceData, stopping at the first error with a message that
 * gives its line. Lines are read in one pass: a section header selects a table of key handlers,
 * and each 'key = value' line is passed to the handler of its key, which checks the value and
 * stores it straight into the voice or the current phoneme. What depends on the whole file waits
 * until the end: default levels, the limits tied to the rate, the silence phoneme and the aliases,
 * which may name phonemes defined further down.
 */
#include "voice_data.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

#include "diphone_database.h"

namespace voice {
namespace {

// Counted in bytes on the raw line, before a comment or surrounding blanks are removed.
constexpr size_t kMaxVoiceLineBytes = 1024;

// Dropping '\r' lets files with Windows line ends parse like others. The result is a view into the
// same text, not a copy.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Splits on runs of spaces and tabs and never yields an empty word, so callers can rely on each
// word having at least one byte. The views point into s and live only as long as its text.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole word must be used up, so "12ms" fails although from_chars reads the 12. from_chars
// also accepts "inf" and "nan", which the finiteness test turns away; it ignores the locale, so
// the decimal sign is a point everywhere.
bool toNumber(std::string_view w, double& out) {
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
  return ec == std::errc() && end == w.data() + w.size() && std::isfinite(out);
}

// Reads exactly n numbers (or between min and n) within [lo, hi].
bool numbers(std::string_view value, double* out, size_t minCount, size_t maxCount, double lo,
             double hi, std::string& error) {
  // The count is checked before anything is written, so out needs room for maxCount values only.
  // When fewer are given, the remaining entries keep what they held.
  auto ws = words(value);
  if (ws.size() < minCount || ws.size() > maxCount) {
    error = "expected " + std::to_string(minCount) +
            (minCount == maxCount ? "" : " to " + std::to_string(maxCount)) + " numbers";
    return false;
  }
  // Values are stored as they are read, so after a failure the earlier ones have already been
  // replaced. The limits themselves are allowed.
  for (size_t i = 0; i < ws.size(); ++i) {
    if (!toNumber(ws[i], out[i])) {
      error = "'" + std::string(ws[i]) + "' is not a number";
      return false;
    }
    if (out[i] < lo || out[i] > hi) {
      error = std::string(ws[i]) + " is outside " + std::to_string(int(lo)) + ".." +
              std::to_string(int(hi));
      return false;
    }
  }
  return true;
}

// Names must match exactly, including case; c is left alone when none does.
bool parseClass(std::string_view v, PhonemeClass& c) {
  static const std::pair<const char*, PhonemeClass> kNames[] = {
      {"vowel", PhonemeClass::kVowel},         {"glide", PhonemeClass::kGlide},
      {"liquid", PhonemeClass::kLiquid},       {"nasal", PhonemeClass::kNasal},
      {"stop", PhonemeClass::kStop},           {"fricative", PhonemeClass::kFricative},
      {"affricate", PhonemeClass::kAffricate}, {"aspirate", PhonemeClass::kAspirate},
      {"silence", PhonemeClass::kSilence}};
  for (auto& [name, value] : kNames) {
    if (v == name) {
      c = value;
      return true;
    }
  }
  return false;
}

using KeyHandler = std::function<bool(std::string_view, std::string&)>;

// Only the single characters 0 and 1 are accepted, so "true" or "01" is an error rather than a
// guess.
bool flag(std::string_view v, bool& out, std::string& error) {
  if (v == "0" || v == "1") {
    out = v == "1";
    return true;
  }
  error = "expected 0 or 1";
  return false;
}

// Builds the handlers for one phoneme section. They hold pointers and references into p, so p must
// not move while the table is in use; parseVoice reserves the vector's full capacity for this. The
// rate is taken at the time of the call, which works because [voice] and its rate come before the
// phonemes.
std::map<std::string_view, KeyHandler> phonemeKeys(PhonemeData& p, int rate) {
  // Keeps frequencies below half the sample rate, the highest a sampled signal can hold: at 16000
  // Hz the limit is 7200, against 8000.
  const double fmax = rate * 0.45;
  auto nums = [](double* out, size_t mn, size_t mx, double lo, double hi) {
    // Captures the pointer and limits by value, as the handler is called long after nums has
    // returned.
    return [=](std::string_view v, std::string& e) { return numbers(v, out, mn, mx, lo, hi, e); };
  };
  std::map<std::string_view, KeyHandler> k;
  k["class"] = [&p](std::string_view v, std::string& e) {
    if (parseClass(v, p.phonemeClass)) return true;
    e = "unknown class '" + std::string(v) + "'";
    return false;
  };
  k["voiced"] = [&p](std::string_view v, std::string& e) { return flag(v, p.voiced, e); };
  // With three numbers given, F4 keeps its initial value, and checkPhoneme still compares it with
  // F3.
  k["formants"] = nums(p.formants, 3, 4, 50, fmax);
  k["bandwidths"] = nums(p.bandwidths, 3, 3, 20, 3000);
  // hasEnd records that the key was present, apart from the values themselves.
  k["formants_end"] = [&p, fmax](std::string_view v, std::string& e) {
    p.hasEnd = true;
    return numbers(v, p.formantsEnd, 3, 3, 50, fmax, e);
  };
  k["nasal"] = [&p, fmax](std::string_view v, std::string& e) {
    // Read into a local pair first because the two targets are separate members; this also leaves
    // both untouched on error.
    double pz[2];
    if (!numbers(v, pz, 2, 2, 50, fmax, e)) return false;
    p.nasalPole = pz[0];
    p.nasalZero = pz[1];
    return true;
  };
  k["voicing"] = nums(&p.voicingDb, 1, 1, 0, 80);
  k["aspiration"] = nums(&p.aspirationDb, 1, 1, 0, 80);
  k["frication"] = nums(&p.fricationDb, 1, 1, 0, 80);
  k["parallel"] = nums(p.parallelDb, 6, 6, 0, 80);
  k["noise_pole"] = [&p, fmax](std::string_view v, std::string& e) {
    double fb[2];
    if (!numbers(v, fb, 2, 2, 50, fmax, e)) return false;
    p.noisePole = fb[0];
    p.noisePoleBw = fb[1];
    return true;
  };
  k["locus"] = [&p, fmax](std::string_view v, std::string& e) {
    // The third number is optional and falls back to 0. The shared range has to admit frequencies,
    // so the factor in the middle gets its own test against 1: "1800 0.6" passes, "1800 6" does
    // not.
    double l[3] = {0, 0.5, 0};
    if (!numbers(v, l, 2, 3, 0, fmax, e)) return false;
    if (l[1] > 1) {
      e = "the locus factor must be within 0..1";
      return false;
    }
    p.locus = l[0];
    p.locusK = l[1];
    p.locusMinVowelF2 = l[2];
    return true;
  };
  k["antiresonance"] = [&p, fmax](std::string_view v, std::string& e) {
    double x[3];
    if (!numbers(v, x, 3, 3, 20, fmax, e)) return false;
    // Equal bandwidths are refused too, since a pole and zero of the same frequency and width
    // would cancel out.
    if (x[1] >= x[2]) {
      e = "the zero's bandwidth must be below the pole's";
      return false;
    }
    p.notchF = x[0];
    p.notchZeroBw = x[1];
    p.notchPoleBw = x[2];
    return true;
  };
  k["nasal_rise"] = nums(&p.nasalRise, 1, 1, 0, 1);
  k["drift"] = nums(p.drift, 2, 3, -500, 500);
  k["closure"] = nums(&p.closureMs, 1, 1, 0, 500);
  k["burst"] = nums(&p.burstMs, 1, 1, 0, 100);
  // The one timing key here that may be negative.
  k["vot"] = nums(&p.votMs, 1, 1, -300, 300);
  k["closure_voicing"] = nums(&p.closureVoicingDb, 1, 1, 0, 80);
  k["burst_level"] = nums(&p.burstDb, 1, 1, 0, 80);
  k["burst_follows_vowel"] = [&p](std::string_view v, std::string& e) {
    return flag(v, p.burstFollowsVowel, e);
  };
  k["inherit_formants"] = [&p](std::string_view v, std::string& e) {
    return flag(v, p.inheritFormants, e);
  };
  k["duration"] = nums(&p.durationMs, 1, 1, 0, 2000);
  // The value is a single word, so inner blanks are refused; blanks around it have already been
  // trimmed.
  k["unit"] = [&p](std::string_view v, std::string& e) {
    if (v.empty() || v.size() >= 16 || v.find_first_of(" \t") != std::string_view::npos) {
      e = "a unit name is 1 to 15 bytes without spaces";
      return false;
    }
    p.unit = std::string(v);
    return true;
  };
  k["transition"] = [&p](std::string_view v, std::string& e) {
    double t[2];
    if (!numbers(v, t, 2, 2, 1, 300, e)) return false;
    p.transitionF1Ms = t[0];
    p.transitionF2Ms = t[1];
    return true;
  };
  k["boundary_weight"] = nums(&p.boundaryWeight, 1, 1, 0, 1);
  return k;
}

// Builds the handlers for the [voice] section, which write into v by reference, so v must outlive
// the table. Limits that depend on the rate cannot be applied here, because the rate may stand on
// a later line of the section.
std::map<std::string_view, KeyHandler> voiceKeys(VoiceData& v) {
  auto text = [](std::string& out) {
    return [&out](std::string_view s, std::string&) {
      out = std::string(s);
      return true;
    };
  };
  auto nums = [](double* out, size_t n, double lo, double hi) {
    return [=](std::string_view s, std::string& e) { return numbers(s, out, n, n, lo, hi, e); };
  };
  std::map<std::string_view, KeyHandler> k;
  k["name"] = text(v.name);
  k["language"] = text(v.language);
  k["gender"] = text(v.gender);
  k["description"] = text(v.description);
  k["rate"] = [&v](std::string_view s, std::string& e) {
    double r;
    if (!numbers(s, &r, 1, 1, 8000, 48000, e)) return false;
    // A fraction is dropped: 22050.5 becomes 22050.
    v.rate = int(r);
    return true;
  };
  k["method"] = [&v](std::string_view s, std::string& e) {
    if (s == "formant" || s == "diphone") {
      v.method = s == "formant" ? SynthesisMethod::kFormant : SynthesisMethod::kDiphone;
      return true;
    }
    e = "expected formant or diphone";
    return false;
  };
  // Refusing ':' also rules out Windows drive prefixes such as "C:".
  k["database"] = [&v](std::string_view s, std::string& e) {
    // A file beside the voice file: no folder part, so a voice names nothing outside its folder.
    if (s.empty() || s.find_first_of("/\\:") != std::string_view::npos || s == "." || s == "..") {
      e = "expected a file name in the voice's folder";
      return false;
    }
    v.database = std::string(s);
    return true;
  };
  k["cluster_units"] = [&v](std::string_view s, std::string& e) {
    return flag(s, v.clusterUnits, e);
  };
  k["join_smoothing"] = nums(&v.joinSmoothingMs, 1, 0, 100);
  k["replace_unit"] = [&v](std::string_view s, std::string& e) {
    const auto ws = words(s);
    // words never returns an empty word, so only the upper length needs testing. The indexing
    // below relies on the count of four checked here.
    bool ok = ws.size() == 4;
    for (std::string_view w : ws) ok = ok && w.size() < kDiphoneNameBytes;
    if (!ok) {
      e = "expected LEFT RIGHT BY_LEFT BY_RIGHT (database phone names of 1 to " +
          std::to_string(kDiphoneNameBytes - 1) + " bytes)";
      return false;
    }
    // Each line adds an entry, so the key may be repeated and file order is kept, unlike the
    // single-value keys, where a later line overwrites an earlier one.
    v.unitReplacements.push_back(
        {std::string(ws[0]), std::string(ws[1]), std::string(ws[2]), std::string(ws[3])});
    return true;
  };
  k["gain"] = nums(&v.gainDb, 1, -60, 60);
  k["noise_gain"] = nums(&v.noiseGainDb, 1, -60, 60);
  k["aspiration_gain"] = nums(&v.aspirationGainDb, 1, -60, 60);
  k["breathiness"] = nums(&v.breathinessDb, 1, 0, 80);
  k["f0_start"] = nums(&v.f0Start, 1, 50, 400);
  k["f0_onset"] = nums(&v.f0Onset, 1, 50, 400);
  k["f0_floor"] = nums(&v.f0Floor, 1, 50, 400);
  k["f0_final"] = nums(&v.f0Final, 1, 50, 400);
  k["declination"] = nums(&v.declinationHzPerS, 1, 0, 200);
  k["open_quotient"] = nums(&v.openQuotient, 1, 0.2, 0.9);
  k["tilt"] = nums(&v.tiltDb, 1, 0, 40);
  k["flutter"] = nums(&v.flutterPercent, 1, 0, 100);
  k["jitter"] = nums(&v.jitterPercent, 1, 0, 10);
  k["shimmer"] = nums(&v.shimmerPercent, 1, 0, 30);
  k["noise_floor"] = nums(&v.noiseFloorDb, 1, -120, -40);
  k["high_band"] = nums(&v.highBandDb, 1, 0, 80);
  k["formant5"] = [&v](std::string_view s, std::string& e) {
    double fb[2];
    // The range is fixed because the rate may not be known yet; parseVoice compares f5 and f6 with
    // 0.45 of the rate at the end.
    if (!numbers(s, fb, 2, 2, 20, 20000, e)) return false;
    v.f5 = fb[0];
    v.b5 = fb[1];
    return true;
  };
  k["formant6"] = [&v](std::string_view s, std::string& e) {
    double fb[2];
    if (!numbers(s, fb, 2, 2, 20, 20000, e)) return false;
    v.f6 = fb[0];
    v.b6 = fb[1];
    return true;
  };
  return k;
}

// Symbols are 1 to 16 bytes without blanks or control characters. '#' would start a comment and
// brackets delimit section headers, so neither can be part of a name.
bool validSymbol(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s) {
    if (c <= ' ' || c == ';' || c == '#' || c == '[' || c == ']' || c == 127) return false;
  }
  return true;
}

// Checks what one phoneme section must hold once it is complete.
bool checkPhoneme(const PhonemeData& p, double rateLimit, std::string& error) {
  // Equal neighbours fail as well. All four are compared, including those the section did not set.
  for (int i = 1; i < 4; ++i) {
    if (p.formants[i] <= p.formants[i - 1]) {
      error = "phoneme '" + p.symbol + "': formants must rise (F1 < F2 < F3 < F4)";
      return false;
    }
  }
  // A noise_pole given in the file has already met this limit in its handler, so this catches an
  // initial value that is too high for a low rate.
  if (p.noisePole > rateLimit) {
    error = "phoneme '" + p.symbol + "': noise_pole above 0.45 of the rate";
    return false;
  }
  return true;
}

// Fills the source levels a phoneme section left out with its class's defaults.
void applyDefaults(PhonemeData& p) {
  // Must run after the whole section is read, since class and voiced may follow the levels they
  // influence.
  const PhonemeClass c = p.phonemeClass;
  const bool obstruent = c == PhonemeClass::kStop || c == PhonemeClass::kAffricate;
  auto fill = [](double& v, double value) {
    // Negative means not given. The level keys accept 0 to 80, so an explicit 0 is kept and
    // silences that source.
    if (v < 0) v = value;
  };
  double voicing = 0;
  switch (c) {
    case PhonemeClass::kVowel:
      voicing = 60;
      break;
    case PhonemeClass::kGlide:
      voicing = 57;
      break;
    case PhonemeClass::kLiquid:
      voicing = 56;
      break;
    case PhonemeClass::kNasal:
      voicing = 52;
      break;
    case PhonemeClass::kFricative:
      voicing = p.voiced ? 50 : 0;
      break;
    case PhonemeClass::kStop:
    case PhonemeClass::kAffricate:
      voicing = p.voiced ? 58 : 0;
      break;
    // Aspirates and silence have no voicing of their own.
    default:
      break;
  }
  // For example, a voiceless stop with no levels set gets voicing 0, frication 0, aspiration 44,
  // burst 60 and closure voicing 0. A voiced affricate gets 58, 52, 0, 60 and 44.
  fill(p.voicingDb, voicing);
  const bool noisy = c == PhonemeClass::kFricative || c == PhonemeClass::kAffricate;
  fill(p.fricationDb, noisy ? (p.voiced ? 52 : 60) : 0);
  fill(p.aspirationDb,
       c == PhonemeClass::kAspirate ? 60 : (c == PhonemeClass::kStop && !p.voiced ? 44 : 0));
  fill(p.burstDb, obstruent ? 60 : 0);
  fill(p.closureVoicingDb, obstruent && p.voiced ? 44 : 0);
}

}  // namespace

// A linear search that returns the index, or -1 when the symbol is absent. Aliases are not
// searched.
int VoiceData::find(std::string_view symbol) const {
  for (size_t i = 0; i < phonemes.size(); ++i) {
    if (phonemes[i].symbol == symbol) return int(i);
  }
  return -1;
}

// On failure the voice may be partly filled and should not be used; it is reset at the start, so
// nothing of its earlier content survives.
bool parseVoice(std::string_view text, VoiceData& voice, std::string& error) {
  voice = VoiceData();
  voice.phonemes.reserve(kMaxVoicePhonemes);  // section key handlers point into the vector
  if (text.size() > kMaxVoiceFileBytes) {
    error = "the file is larger than 1 MB";
    return false;
  }
  enum class Section { kNone, kVoice, kPhoneme } section = Section::kNone;
  std::map<std::string_view, KeyHandler> keys;
  auto voiceKeyTable = voiceKeys(voice);
  // Alias lines are kept as text until all phonemes are known.
  std::vector<std::pair<std::string, std::vector<std::string>>> aliasLines;
  bool rateSeen = false;
  int lineNumber = 0;
  size_t pos = 0;
  // Line number 0 stands for the end of the file, for errors that belong to no single line.
  // Returns false so that callers can return its result directly.
  auto fail = [&](const std::string& what) {
    error = (lineNumber > 0 ? "line " + std::to_string(lineNumber) : std::string("end of file")) +
            ": " + what;
    return false;
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack a line end. In "a\nb" the second line ends at 3 and pos becomes 4,
    // past the size, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    if (line.size() > kMaxVoiceLineBytes) return fail("line longer than 1024 bytes");
    // A '#' starts a comment anywhere in a line, so no value, not even a description, can contain
    // one.
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail("a section header ends with ']'");
      auto head = words(line.substr(1, line.size() - 2));
      // Accepted only as the first section. A second [voice] falls through to the phoneme test and
      // fails there, so the section never returns to kVoice.
      if (head.size() == 1 && head[0] == "voice" && section == Section::kNone) {
        section = Section::kVoice;
        keys = voiceKeyTable;
        continue;
      }
      if (section == Section::kNone) return fail("a voice file starts with [voice]");
      if (head.size() != 2 || head[0] != "phoneme") return fail("expected [phoneme SYMBOL]");
      if (!validSymbol(head[1]))
        return fail("invalid phoneme symbol '" + std::string(head[1]) + "'");
      if (voice.find(head[1]) >= 0)
        return fail("phoneme '" + std::string(head[1]) + "' defined twice");
      if (voice.phonemes.size() >= kMaxVoicePhonemes) return fail("more than 256 phonemes");
      // A phoneme is complete only when the next header arrives, so its errors carry the line
      // number of that header.
      if (!voice.phonemes.empty() && !checkPhoneme(voice.phonemes.back(), voice.rate * 0.45, error))
        return fail(error);
      voice.phonemes.emplace_back();
      voice.phonemes.back().symbol = std::string(head[1]);
      section = Section::kPhoneme;
      // Replaces the handlers of the previous phoneme, so the following keys go to the new one.
      keys = phonemeKeys(voice.phonemes.back(), voice.rate);
      continue;
    }
    if (section == Section::kNone) return fail("a voice file starts with [voice]");
    // Splits at the first '=', so a value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("expected 'key = value'");
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // Handled ahead of the key table, as its phonemes can be looked up only after the last
    // section.
    if (section == Section::kVoice && key == "alias") {
      auto ws = words(value);
      if (ws.size() < 2 || ws.size() > 5 || !validSymbol(ws[0]))
        return fail("alias = SYMBOL PHONEME [PHONEME...] (up to 4)");
      std::vector<std::string> seq(ws.begin() + 1, ws.end());
      aliasLines.emplace_back(std::string(ws[0]), std::move(seq));
      continue;
    }
    if (section == Section::kVoice && key == "rate") rateSeen = true;
    if (section == Section::kVoice && !voice.phonemes.empty()) return fail("[voice] comes first");
    auto handler = keys.find(key);
    if (handler == keys.end()) return fail("unknown key '" + std::string(key) + "'");
    std::string what;
    if (!handler->second(value, what)) return fail(std::string(key) + ": " + what);
  }
  // From here on errors are reported as "end of file".
  lineNumber = 0;
  if (section == Section::kNone) return fail("a voice file starts with [voice]");
  if (!rateSeen || voice.name.empty()) return fail("[voice] needs name and rate");
  // The last phoneme has no following header to trigger its check.
  if (!voice.phonemes.empty() && !checkPhoneme(voice.phonemes.back(), voice.rate * 0.45, error))
    return fail(error);
  if (voice.f5 > voice.rate * 0.45 || voice.f6 > voice.rate * 0.45)
    return fail("formant5/formant6 above 0.45 of the rate");
  // Comes after parsing so that only levels missing from the finished sections are filled.
  for (PhonemeData& p : voice.phonemes) applyDefaults(p);
  if (voice.method == SynthesisMethod::kDiphone) {
    if (voice.database.empty()) return fail("a diphone voice needs 'database = FILE' in [voice]");
    for (const PhonemeData& p : voice.phonemes) {
      if (p.unit.empty()) return fail("phoneme '" + p.symbol + "' of a diphone voice needs 'unit'");
    }
  }
  // The test for -1 has to come first, as the index is used right after it.
  voice.silenceIndex = voice.find("_");
  if (voice.silenceIndex < 0 ||
      voice.phonemes[voice.silenceIndex].phonemeClass != PhonemeClass::kSilence)
    return fail("the voice needs the phoneme '_' of class silence");
  for (auto& [symbol, seq] : aliasLines) {
    // An alias may not share a phoneme's name, which would make the symbol ambiguous.
    if (voice.find(symbol) >= 0) return fail("alias '" + symbol + "' is also a phoneme");
    Alias alias{symbol, {}};
    for (auto& s : seq) {
      // Only phonemes are searched, so an alias cannot refer to another alias. The sequence is
      // stored as indices into phonemes, which stay valid only while that vector keeps its order.
      int index = voice.find(s);
      if (index < 0) return fail("alias '" + symbol + "' names unknown phoneme '" + s + "'");
      alias.sequence.push_back(index);
    }
    voice.aliases.push_back(std::move(alias));
  }
  return true;
}

}  // namespace voice
