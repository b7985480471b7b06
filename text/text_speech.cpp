// Checking text, mapping espeak-ng's IPA to a voice's symbols, and the prosody of text.
//
// Durations follow the rule form of Klatt (1979): D = Dmin + (Dinh - Dmin) * k, k the product of
// the factors of the rules that apply. English uses Klatt's own factors; French uses the
// phrase-final and accent-group lengthening that Delattre (1966) and Di Cristo (1998) describe.
// The pitch contour is a declination line with accents and a boundary tone per clause (final
// fall, continuation rise, question rise), written as pitch points into the vowels' lines. The
// values and their sources are listed in voice/voices/fr3/README.md and voice/voices/us1/README.md.
#include "text/text_speech.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "text/phone_tables.h"

namespace text {

namespace {

// ---- French factors (Delattre 1966, Di Cristo 1998) ----
constexpr double kFrenchPhraseFinal = 2.6;     // the clause's last syllable
constexpr double kFrenchGroupFinal = 1.25;     // the last full vowel of a word (accent group)
constexpr double kFrenchLengthening = 1.3;     // before a final R, v, z or Z ("allongeantes")
constexpr double kFrenchCluster = 0.8;         // a consonant next to another one in its word
constexpr double kFrenchFinalConsonant = 1.2;  // a consonant after the clause's last vowel

// ---- English factors (Klatt 1979) ----
constexpr double kEnglishPhraseFinal = 1.4;          // rule 2: vowel of the syllable before a pause
constexpr double kEnglishNotPhraseFinal = 0.6;       // rule 3
constexpr double kEnglishNotWordFinal = 0.85;        // rule 4
constexpr double kEnglishPolysyllabic = 0.8;         // rule 5
constexpr double kEnglishNotWordInitial = 0.85;      // rule 6: consonants
constexpr double kEnglishUnstressed = 0.5;           // rule 7: vowels
constexpr double kEnglishUnstressedConsonant = 0.7;  // rule 7: consonants of unstressed syllables
constexpr double kEnglishCluster = 0.7;              // rule 10

constexpr int kLeadingPauseMs = 50;
constexpr int kTrailingPauseMs = 100;
constexpr int kUnmappedPauseMs = 60;

// A phone of a clause, once mapped.
struct Phone {
  std::string symbol;
  const SymbolInfo* info = nullptr;  // null for a symbol with no counterpart (spoken as a pause)
  int stress = 0;                    // 1 primary, 2 secondary, 0 none (as espeak-ng marks it)
  size_t word = 0;
  bool linkedToNext = false;  // the word is joined to the next one ('-' in espeak-ng's output)
  double ms = 0;
  std::vector<std::pair<int, double>> pitch;  // (percent, Hz)
  bool vowel() const { return info != nullptr && info->phoneClass == PhoneClass::kVowel; }
  bool consonant() const {
    return info != nullptr && info->phoneClass != PhoneClass::kVowel &&
           info->phoneClass != PhoneClass::kSilence;
  }
};

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Length of the UTF-8 character at `at`, with the combining marks (U+0300-U+036F, U+0329...)
// that follow it.
size_t characterLength(std::string_view text, size_t at) {
  auto length = [&](size_t i) -> size_t {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    return std::min(n, text.size() - i);
  };
  size_t end = at + length(at);
  while (end + 1 < text.size() && (static_cast<unsigned char>(text[end]) == 0xCC ||
                                   (static_cast<unsigned char>(text[end]) == 0xCD &&
                                    static_cast<unsigned char>(text[end + 1]) <= 0xAF)))
    end += 2;
  return end - at;
}

void removeAll(std::string& text, std::string_view what, bool& found) {
  for (size_t at; (at = text.find(what)) != std::string::npos;) {
    text.erase(at, what.size());
    found = true;
  }
}

// The voice symbols of one IPA symbol: the table's entry, else the longest entries that spell it
// from the left; what no entry starts is reported in `unmapped`.
std::vector<std::string> mapSymbol(const VoiceTable& table, std::string_view ipa,
                                   std::vector<std::string>& unmapped) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < ipa.size()) {
    const IpaEntry* best = nullptr;
    for (const IpaEntry& entry : table.ipa) {
      if (ipa.substr(at, entry.ipa.size()) == entry.ipa &&
          (best == nullptr || entry.ipa.size() > best->ipa.size()))
        best = &entry;
    }
    if (best == nullptr) {
      const size_t n = characterLength(ipa, at);
      unmapped.emplace_back(ipa.substr(at, n));
      out.emplace_back();  // a place for the pause
      at += n;
      continue;
    }
    for (std::string_view symbol : split(best->symbols, ' ')) out.emplace_back(symbol);
    at += best->ipa.size();
  }
  return out;
}

// Parses and maps one clause of espeak-ng's output.
std::vector<Phone> mapClause(std::string_view ipa, const VoiceTable& table, Speech& speech) {
  std::vector<Phone> phones;
  size_t wordIndex = 0;
  for (std::string_view word : split(ipa, ' ')) {
    bool linked = false;
    const size_t first = phones.size();
    for (std::string_view piece : split(word, '/')) {
      std::string token(piece);
      // Language switches such as "(en)" and "(fr)" mark words, not sounds.
      for (size_t open; (open = token.find('(')) != std::string::npos;) {
        const size_t close = token.find(')', open);
        token.erase(open, close == std::string::npos ? std::string::npos : close - open + 1);
      }
      bool primary = false, secondary = false, link = false;
      removeAll(token, "ˈ", primary);
      removeAll(token, "ˌ", secondary);
      removeAll(token, "-", link);
      linked = linked || link;
      if (token.empty()) continue;
      std::vector<std::string> unmapped;
      for (std::string& symbol : mapSymbol(table, token, unmapped)) {
        Phone phone;
        phone.word = wordIndex;
        phone.stress = primary ? 1 : secondary ? 2 : 0;
        if (symbol.empty()) {
          phone.symbol = "_";
        } else {
          phone.symbol = symbol;
          phone.info = findSymbol(table, symbol);
        }
        phones.push_back(phone);
      }
      for (const std::string& symbol : unmapped)
        speech.unmapped.push_back("symbol '" + symbol + "' in '" + std::string(word) + "' has no " +
                                  std::string(table.name) + " counterpart");
    }
    if (phones.size() == first) continue;
    for (size_t i = first; i < phones.size(); ++i) phones[i].linkedToNext = linked;
    ++wordIndex;
  }
  return phones;
}

bool sameWord(const std::vector<Phone>& phones, size_t i, size_t j) {
  return j < phones.size() && phones[i].word == phones[j].word;
}

// Allophones the voices' symbols tell apart but espeak-ng's IPA does not.
void applyAllophones(std::vector<Phone>& phones, const VoiceTable& table) {
  for (size_t i = 0; i < phones.size(); ++i) {
    Phone& p = phones[i];
    if (table.language == Language::kFrench) {
      // [y] before a vowel of its word is the glide [H] (lui, nuit, huit).
      if (p.symbol == "y" && sameWord(phones, i, i + 1) && phones[i + 1].vowel()) {
        p.symbol = "H";
        p.info = findSymbol(table, "H");
      }
      continue;
    }
    // English voiceless stops are aspirated at the start of a word or of a stressed syllable,
    // before a vowel or a sonorant and a vowel, but not after /s/.
    if (p.symbol != "p" && p.symbol != "t" && p.symbol != "k") continue;
    const bool wordInitial = i == 0 || !sameWord(phones, i - 1, i);
    if (!wordInitial && phones[i - 1].symbol == "s") continue;
    size_t j = i + 1;
    if (sameWord(phones, i, j) && (phones[j].symbol == "l" || phones[j].symbol == "r" ||
                                   phones[j].symbol == "w" || phones[j].symbol == "j"))
      ++j;
    if (!sameWord(phones, i, j) || !phones[j].vowel()) continue;
    if (wordInitial || phones[j].stress > 0) {
      p.symbol += "_h";
      p.info = findSymbol(table, p.symbol);
    }
  }
}

// Klatt's rule 9: the effect of the consonant after a vowel on the vowel's length.
double postvocalic(const Phone* next) {
  if (next == nullptr || !next->consonant()) return 1.0;
  switch (next->info->phoneClass) {
    case PhoneClass::kFricative:
      return next->info->voiced ? 1.6 : 1.0;
    case PhoneClass::kStop:
    case PhoneClass::kAffricate:
      return next->info->voiced ? 1.2 : 0.7;
    case PhoneClass::kNasal:
      return 0.85;
    default:
      return 1.0;
  }
}

// Per phone: the clause's last vowel, each word's last vowel and its number of vowels.
struct Positions {
  bool final = true;  // the clause ends in a pause (not kJoined)
  size_t lastVowel = SIZE_MAX;
  std::vector<size_t> wordLastVowel, wordLastFullVowel, wordVowels;
};

Positions positions(const std::vector<Phone>& phones) {
  Positions at;
  const size_t words = phones.empty() ? 0 : phones.back().word + 1;
  at.wordLastVowel.assign(words, SIZE_MAX);
  at.wordLastFullVowel.assign(words, SIZE_MAX);
  at.wordVowels.assign(words, 0);
  for (size_t i = 0; i < phones.size(); ++i) {
    if (!phones[i].vowel()) continue;
    at.lastVowel = i;
    at.wordLastVowel[phones[i].word] = i;
    if (phones[i].symbol != "@") at.wordLastFullVowel[phones[i].word] = i;
    ++at.wordVowels[phones[i].word];
  }
  return at;
}

bool inCluster(const std::vector<Phone>& phones, size_t i) {
  return (i > 0 && sameWord(phones, i, i - 1) && phones[i - 1].consonant()) ||
         (sameWord(phones, i, i + 1) && phones[i + 1].consonant());
}

// Klatt's factor k of phone i of an English clause.
double englishFactor(const std::vector<Phone>& phones, size_t i, const Positions& at) {
  const Phone& p = phones[i];
  double k = 1.0;
  if (p.vowel()) {
    const bool phraseFinal = at.final && i == at.lastVowel;
    if (p.stress == 0) k *= kEnglishUnstressed;
    if (!phraseFinal) k *= kEnglishNotPhraseFinal;
    if (i != at.wordLastVowel[p.word]) k *= kEnglishNotWordFinal;
    if (at.wordVowels[p.word] > 1) k *= kEnglishPolysyllabic;
    const double factor = postvocalic(sameWord(phones, i, i + 1) ? &phones[i + 1] : nullptr);
    k *= phraseFinal ? factor : 0.7 + 0.3 * factor;
    if (phraseFinal) k *= kEnglishPhraseFinal;
  } else if (p.consonant()) {
    if (i > 0 && sameWord(phones, i, i - 1)) k *= kEnglishNotWordInitial;
    if (inCluster(phones, i)) k *= kEnglishCluster;
    // A consonant before an unstressed vowel of its word belongs to an unstressed syllable.
    if (sameWord(phones, i, i + 1) && phones[i + 1].vowel() && phones[i + 1].stress == 0)
      k *= kEnglishUnstressedConsonant;
  }
  return k;
}

bool lengthening(const Phone& p) {
  return p.symbol == "R" || p.symbol == "v" || p.symbol == "z" || p.symbol == "Z";
}

// The factor k of phone i of a French clause.
double frenchFactor(const std::vector<Phone>& phones, size_t i, const Positions& at) {
  const Phone& p = phones[i];
  double k = 1.0;
  if (p.vowel()) {
    const bool phraseFinal = at.final && i == at.lastVowel;
    const bool groupFinal = !p.linkedToNext && i == at.wordLastFullVowel[p.word];
    if (phraseFinal)
      k *= kFrenchPhraseFinal;
    else if (groupFinal)
      k *= kFrenchGroupFinal;
    if ((phraseFinal || groupFinal) && sameWord(phones, i, i + 1) && lengthening(phones[i + 1]) &&
        !(sameWord(phones, i, i + 2) && phones[i + 2].vowel()))
      k *= kFrenchLengthening;
  } else if (p.consonant()) {
    if (inCluster(phones, i)) k *= kFrenchCluster;
    if (at.final && at.lastVowel != SIZE_MAX && i > at.lastVowel) k *= kFrenchFinalConsonant;
  }
  return k;
}

// D = Dmin + (Dinh - Dmin) * k for every phone; a symbol with no counterpart gets a short pause.
void applyDurations(std::vector<Phone>& phones, const Positions& at, Language language) {
  for (size_t i = 0; i < phones.size(); ++i) {
    Phone& p = phones[i];
    if (p.info == nullptr) {
      p.ms = kUnmappedPauseMs;
      continue;
    }
    const double k =
        language == Language::kEnglish ? englishFactor(phones, i, at) : frenchFactor(phones, i, at);
    p.ms = p.info->minimumMs + (p.info->inherentMs - p.info->minimumMs) * k;
  }
}

// The pitch contour: a point in each vowel on the declination line, accents, and the boundary
// tone on the clause's last vowel.
void pitchContour(std::vector<Phone>& phones, const Positions& at, const VoiceTable& table,
                  Boundary boundary) {
  const Register& r = table.pitch;
  double total = 0;
  for (const Phone& p : phones) total += p.ms;
  if (total <= 0 || at.lastVowel == SIZE_MAX) return;
  // The nucleus: the last stressed vowel (English), where the final movement starts.
  size_t nucleus = at.lastVowel;
  if (table.language == Language::kEnglish) {
    for (size_t i = 0; i < phones.size(); ++i)
      if (phones[i].vowel() && phones[i].stress == 1) nucleus = i;
  }
  double start = 0;
  for (size_t i = 0; i < phones.size(); ++i) {
    Phone& p = phones[i];
    const double middle = start + p.ms / 2;
    start += p.ms;
    if (!p.vowel()) continue;
    const double line = r.top - (r.top - r.base) * middle / total;
    if (i == at.lastVowel && at.final) {
      const double high = boundary == Boundary::kQuestion       ? r.questionHigh
                          : boundary == Boundary::kContinuation ? r.continuationHigh
                                                                : r.finalLow;
      const double from = i == nucleus && boundary == Boundary::kFinal ? line + r.accent : line;
      p.pitch = {{20, from}, {90, high}};
    } else if (table.language == Language::kEnglish) {
      if (i > nucleus && boundary == Boundary::kFinal) {
        p.pitch = {{50, r.finalLow + (line - r.finalLow) * 0.3}};
      } else if (p.stress == 1) {
        p.pitch = {{30, line + r.accent}, {80, line + r.accent * 0.4}};
      } else {
        p.pitch = {{50, line}};
      }
    } else {
      // French: each accent group ends on a rise (a minor continuation).
      const bool groupFinal = !p.linkedToNext && i == at.wordLastFullVowel[p.word];
      if (groupFinal)
        p.pitch = {{30, line}, {90, line + r.accent}};
      else
        p.pitch = {{50, line}};
    }
  }
}

void addLine(Speech& speech, const std::string& symbol, double ms,
             const std::vector<std::pair<int, double>>& pitch, bool visible) {
  std::string line = symbol + " " + std::to_string(std::lround(ms));
  for (const auto& [percent, hz] : pitch) {
    line.append(" ").append(std::to_string(percent)).append(" ");
    line.append(std::to_string(std::lround(hz)));
  }
  speech.lines.push_back(line);
  if (!visible) return;
  if (!speech.symbols.empty()) speech.symbols += ' ';
  speech.symbols += symbol;
}

// Decodes one UTF-8 character at `at`; returns its length, or 0 when it is not valid.
size_t decodeUtf8(std::string_view text, size_t at, char32_t& code) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  size_t n;
  char32_t minimum;
  if (c < 0x80) {
    code = c;
    return 1;
  } else if ((c >> 5) == 6) {
    n = 2, code = c & 0x1F, minimum = 0x80;
  } else if ((c >> 4) == 14) {
    n = 3, code = c & 0x0F, minimum = 0x800;
  } else if ((c >> 3) == 30) {
    n = 4, code = c & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next >> 6) != 2) return 0;
    code = code << 6 | (next & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

bool isPunctuation(char c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?';
}

}  // namespace

const char* languageCode(Language language) { return language == Language::kFrench ? "fr" : "en"; }

bool parseLanguage(std::string_view code, Language& language) {
  if (code == "fr") {
    language = Language::kFrench;
  } else if (code == "en") {
    language = Language::kEnglish;
  } else {
    return false;
  }
  return true;
}

std::string refusal(std::string_view input) {
  if (input.empty()) return "the text is empty";
  if (input.size() > kMaxTextBytes)
    return "the text has " + std::to_string(input.size()) + " bytes; at most " +
           std::to_string(kMaxTextBytes) + " are spoken";
  bool visible = false;
  for (size_t at = 0; at < input.size();) {
    char32_t code = 0;
    const size_t n = decodeUtf8(input, at, code);
    if (n == 0) return "the text is not valid UTF-8 (byte " + std::to_string(at + 1) + ")";
    if (code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F)) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", unsigned(code));
      return "the text holds the control character " + std::string(name) + " (byte " +
             std::to_string(at + 1) + ")";
    }
    visible = visible || code != ' ';
    at += n;
  }
  return visible ? "" : "the text is empty";
}

std::vector<Clause> splitClauses(std::string_view input) {
  std::vector<Clause> clauses;
  std::string current;
  int weight = 0;
  for (std::string_view word : split(input, ' ')) {
    if (!current.empty()) current += ' ';
    current.append(word);
    weight += 1 + static_cast<int>(std::count_if(word.begin(), word.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; }));
    std::string_view end = word;
    while (!end.empty() && std::string_view("\"')]").find(end.back()) != std::string_view::npos)
      end.remove_suffix(1);
    size_t marks = 0;
    while (marks < end.size() && isPunctuation(end[end.size() - 1 - marks])) ++marks;
    const std::string_view run = end.substr(end.size() - marks);
    if (!run.empty()) {
      clauses.push_back({current, run.find('?') != std::string_view::npos ? Boundary::kQuestion
                                  : run.find_first_of(".!") != std::string_view::npos
                                      ? Boundary::kFinal
                                      : Boundary::kContinuation});
    } else if (weight >= kClauseWeight) {
      clauses.push_back({current, Boundary::kJoined});
    } else {
      continue;
    }
    current.clear();
    weight = 0;
  }
  if (!current.empty()) clauses.push_back({current, Boundary::kFinal});
  if (!clauses.empty() && clauses.back().boundary == Boundary::kJoined)
    clauses.back().boundary = Boundary::kFinal;
  return clauses;
}

void appendClause(std::string_view ipa, Boundary boundary, bool last, Language language,
                  std::string_view voice, Speech& speech) {
  const VoiceTable& table = tableFor(voice, language);
  speech.table = std::string(table.name);
  std::vector<Phone> phones = mapClause(ipa, table, speech);
  applyAllophones(phones, table);
  Positions at = positions(phones);
  at.final = boundary != Boundary::kJoined;
  applyDurations(phones, at, table.language);
  pitchContour(phones, at, table, boundary);
  for (const Phone& p : phones) addLine(speech, p.symbol, p.ms, p.pitch, true);
  if (!last && boundary != Boundary::kJoined) {
    addLine(speech, "_",
            boundary == Boundary::kContinuation ? table.shortPauseMs : table.longPauseMs, {}, true);
  }
}

Speech speak(std::string_view input, Language language, std::string_view voice,
             const PhonemizerOptions& options) {
  Speech speech;
  speech.error = refusal(input);
  if (!speech.error.empty()) return speech;
  const std::vector<Clause> parts = splitClauses(input);
  std::string lines;
  // A blank line ends a clause for espeak-ng.
  for (const Clause& part : parts) lines.append(lines.empty() ? "" : "\n\n").append(part.text);
  const std::vector<std::string> clauses = phonemize(lines, language, options, speech.error);
  if (!speech.error.empty()) return speech;
  // espeak-ng cut a line in two (after an abbreviation, say): the clauses no longer match the
  // parts, so every clause but the last continues.
  std::vector<Boundary> boundaries(clauses.size(), Boundary::kContinuation);
  for (size_t i = 0; i < clauses.size(); ++i)
    if (clauses.size() == parts.size()) boundaries[i] = parts[i].boundary;
  boundaries.back() = parts.back().boundary;
  addLine(speech, "_", kLeadingPauseMs, {}, false);
  for (size_t i = 0; i < clauses.size(); ++i)
    appendClause(clauses[i], boundaries[i], i + 1 == clauses.size(), language, voice, speech);
  addLine(speech, "_", kTrailingPauseMs, {}, false);
  return speech;
}

std::vector<std::string> tableSymbols(std::string_view voice, Language language) {
  std::vector<std::string> out;
  for (const SymbolInfo& info : tableFor(voice, language).symbols) out.emplace_back(info.symbol);
  return out;
}

std::vector<std::string> reachableSymbols(std::string_view voice, Language language) {
  const VoiceTable& table = tableFor(voice, language);
  std::set<std::string> reached = {"_"};  // pauses
  for (const IpaEntry& entry : table.ipa)
    for (std::string_view symbol : split(entry.symbols, ' ')) reached.emplace(symbol);
  if (table.language == Language::kFrench && reached.count("y")) reached.insert("H");
  if (table.language == Language::kEnglish)
    for (const char* stop : {"p", "t", "k"})
      if (reached.count(stop)) reached.insert(std::string(stop) + "_h");
  return {reached.begin(), reached.end()};
}

}  // namespace text
