// The voices' symbol tables. Sources of the durations and of the pitch register: the README of
// each voice (voice/voices/fr3/README.md, voice/voices/us1/README.md).
#include "text/phone_tables.h"

#include <array>

namespace text {

namespace {

using C = PhoneClass;

// ---- fr3 (and any French voice with the same symbols) ----

// Connected-speech durations of French segments (ms), inherent and minimum.
constexpr std::array kFrenchSymbols = {
    SymbolInfo{"i", C::kVowel, true, 75, 45},      SymbolInfo{"e", C::kVowel, true, 80, 45},
    SymbolInfo{"E", C::kVowel, true, 85, 50},      SymbolInfo{"a", C::kVowel, true, 85, 50},
    SymbolInfo{"O", C::kVowel, true, 85, 50},      SymbolInfo{"o", C::kVowel, true, 90, 50},
    SymbolInfo{"u", C::kVowel, true, 80, 45},      SymbolInfo{"y", C::kVowel, true, 75, 45},
    SymbolInfo{"2", C::kVowel, true, 90, 50},      SymbolInfo{"9", C::kVowel, true, 90, 50},
    SymbolInfo{"@", C::kVowel, true, 55, 35},      SymbolInfo{"e~", C::kVowel, true, 100, 60},
    SymbolInfo{"a~", C::kVowel, true, 105, 60},    SymbolInfo{"o~", C::kVowel, true, 100, 60},
    SymbolInfo{"9~", C::kVowel, true, 100, 60},    SymbolInfo{"j", C::kGlide, true, 55, 35},
    SymbolInfo{"w", C::kGlide, true, 55, 35},      SymbolInfo{"H", C::kGlide, true, 55, 35},
    SymbolInfo{"l", C::kLiquid, true, 60, 40},     SymbolInfo{"R", C::kLiquid, true, 65, 40},
    SymbolInfo{"m", C::kNasal, true, 70, 50},      SymbolInfo{"n", C::kNasal, true, 65, 45},
    SymbolInfo{"N", C::kNasal, true, 80, 55},      SymbolInfo{"J", C::kNasal, true, 90, 60},
    SymbolInfo{"p", C::kStop, false, 80, 55},      SymbolInfo{"t", C::kStop, false, 75, 50},
    SymbolInfo{"k", C::kStop, false, 85, 55},      SymbolInfo{"b", C::kStop, true, 70, 50},
    SymbolInfo{"d", C::kStop, true, 65, 45},       SymbolInfo{"g", C::kStop, true, 70, 50},
    SymbolInfo{"f", C::kFricative, false, 90, 60}, SymbolInfo{"s", C::kFricative, false, 95, 60},
    SymbolInfo{"S", C::kFricative, false, 95, 60}, SymbolInfo{"v", C::kFricative, true, 65, 45},
    SymbolInfo{"z", C::kFricative, true, 75, 50},  SymbolInfo{"Z", C::kFricative, true, 75, 50},
    SymbolInfo{"_", C::kSilence, false, 60, 60},
};

// French IPA first; then the English symbols espeak-ng writes for English words inside French
// text (it switches to English for words such as "parking"), each to the nearest French sound.
constexpr std::array kFrenchIpa = {
    IpaEntry{"i", "i"},
    IpaEntry{"e", "e"},
    IpaEntry{"ɛ", "E"},
    IpaEntry{"a", "a"},
    IpaEntry{"aː", "a"},
    IpaEntry{"ɑ", "a"},
    IpaEntry{"ɑː", "a"},
    IpaEntry{"ɔ", "O"},
    IpaEntry{"o", "o"},
    IpaEntry{"oː", "o"},
    IpaEntry{"u", "u"},
    IpaEntry{"uː", "u"},
    IpaEntry{"y", "y"},
    IpaEntry{"ø", "2"},
    IpaEntry{"œ", "9"},
    IpaEntry{"ə", "@"},
    IpaEntry{"ɑ̃", "a~"},
    IpaEntry{"ɛ̃", "e~"},
    IpaEntry{"ɔ̃", "o~"},
    IpaEntry{"œ̃", "9~"},
    IpaEntry{"j", "j"},
    IpaEntry{"w", "w"},
    IpaEntry{"ɥ", "H"},
    IpaEntry{"l", "l"},
    IpaEntry{"ʁ", "R"},
    IpaEntry{"r", "R"},
    IpaEntry{"m", "m"},
    IpaEntry{"n", "n"},
    IpaEntry{"ɲ", "J"},
    IpaEntry{"ŋ", "N"},
    IpaEntry{"p", "p"},
    IpaEntry{"t", "t"},
    IpaEntry{"k", "k"},
    IpaEntry{"b", "b"},
    IpaEntry{"d", "d"},
    IpaEntry{"ɡ", "g"},
    IpaEntry{"g", "g"},
    IpaEntry{"f", "f"},
    IpaEntry{"s", "s"},
    IpaEntry{"ʃ", "S"},
    IpaEntry{"v", "v"},
    IpaEntry{"z", "z"},
    IpaEntry{"ʒ", "Z"},
    // English words in French text.
    IpaEntry{"ɪ", "i"},
    IpaEntry{"iː", "i"},
    IpaEntry{"ᵻ", "i"},
    IpaEntry{"æ", "a"},
    IpaEntry{"ʌ", "9"},
    IpaEntry{"ʊ", "u"},
    IpaEntry{"ɚ", "9 R"},
    IpaEntry{"ɜː", "9 R"},
    IpaEntry{"ɜ", "9"},
    IpaEntry{"eɪ", "E j"},
    IpaEntry{"aɪ", "a j"},
    IpaEntry{"ɔɪ", "O j"},
    IpaEntry{"oʊ", "o"},
    IpaEntry{"aʊ", "a w"},
    IpaEntry{"əl", "@ l"},
    IpaEntry{"n̩", "@ n"},
    IpaEntry{"ɹ", "R"},
    IpaEntry{"θ", "s"},
    IpaEntry{"ð", "z"},
    IpaEntry{"tʃ", "t S"},
    IpaEntry{"dʒ", "d Z"},
    IpaEntry{"ɾ", "d"},
    IpaEntry{"ʔ", "t"},
    IpaEntry{"x", "R"},
    IpaEntry{"ɐ", "a"},
    IpaEntry{"ɒ", "O"},
    IpaEntry{"ɔː", "O"},
    IpaEntry{"ʊɹ", "u R"},
    // French has no [h]: an English /h/ is left unspoken, as French speakers do.
    IpaEntry{"h", ""},
};

// ---- us1, us2, us1-formant ----

// MITalk's connected-speech durations (Allen, Hunnicutt & Klatt 1987), as the intelligibility
// benchmark's us1-durations.tsv lists them.
constexpr std::array kUsSymbols = {
    SymbolInfo{"i", C::kVowel, true, 155, 55},      SymbolInfo{"I", C::kVowel, true, 135, 40},
    SymbolInfo{"E", C::kVowel, true, 150, 70},      SymbolInfo{"{", C::kVowel, true, 230, 80},
    SymbolInfo{"A", C::kVowel, true, 240, 100},     SymbolInfo{"O", C::kVowel, true, 240, 100},
    SymbolInfo{"V", C::kVowel, true, 140, 60},      SymbolInfo{"U", C::kVowel, true, 160, 60},
    SymbolInfo{"u", C::kVowel, true, 210, 70},      SymbolInfo{"@", C::kVowel, true, 120, 60},
    SymbolInfo{"r=", C::kVowel, true, 180, 80},     SymbolInfo{"EI", C::kVowel, true, 190, 100},
    SymbolInfo{"AI", C::kVowel, true, 250, 150},    SymbolInfo{"OI", C::kVowel, true, 280, 150},
    SymbolInfo{"@U", C::kVowel, true, 220, 80},     SymbolInfo{"aU", C::kVowel, true, 260, 100},
    SymbolInfo{"p", C::kStop, false, 90, 50},       SymbolInfo{"p_h", C::kStop, false, 90, 50},
    SymbolInfo{"b", C::kStop, true, 85, 60},        SymbolInfo{"t", C::kStop, false, 75, 50},
    SymbolInfo{"t_h", C::kStop, false, 75, 50},     SymbolInfo{"4", C::kStop, true, 29, 20},
    SymbolInfo{"d", C::kStop, true, 75, 50},        SymbolInfo{"k", C::kStop, false, 80, 60},
    SymbolInfo{"k_h", C::kStop, false, 80, 60},     SymbolInfo{"g", C::kStop, true, 80, 60},
    SymbolInfo{"f", C::kFricative, false, 100, 80}, SymbolInfo{"v", C::kFricative, true, 60, 40},
    SymbolInfo{"T", C::kFricative, false, 90, 60},  SymbolInfo{"D", C::kFricative, true, 50, 30},
    SymbolInfo{"s", C::kFricative, false, 105, 60}, SymbolInfo{"z", C::kFricative, true, 75, 40},
    SymbolInfo{"S", C::kFricative, false, 105, 80}, SymbolInfo{"Z", C::kFricative, true, 70, 40},
    SymbolInfo{"h", C::kFricative, false, 80, 20},  SymbolInfo{"tS", C::kAffricate, false, 70, 50},
    SymbolInfo{"dZ", C::kAffricate, true, 70, 50},  SymbolInfo{"m", C::kNasal, true, 70, 60},
    SymbolInfo{"n", C::kNasal, true, 60, 50},       SymbolInfo{"N", C::kNasal, true, 95, 60},
    SymbolInfo{"l", C::kLiquid, true, 80, 40},      SymbolInfo{"r", C::kLiquid, true, 80, 30},
    SymbolInfo{"w", C::kGlide, true, 80, 60},       SymbolInfo{"j", C::kGlide, true, 80, 40},
    SymbolInfo{"_", C::kSilence, false, 60, 60},
};

// US English IPA first (aspiration is a rule, not a table entry); then the French symbols
// espeak-ng writes for French words inside English text, each to the nearest English sound.
constexpr std::array kUsIpa = {
    IpaEntry{"iː", "i"},
    IpaEntry{"i", "i"},
    IpaEntry{"ɪ", "I"},
    IpaEntry{"ᵻ", "I"},
    IpaEntry{"ɛ", "E"},
    IpaEntry{"æ", "{"},
    IpaEntry{"a", "{"},
    IpaEntry{"aː", "A"},
    IpaEntry{"ɑː", "A"},
    IpaEntry{"ɑ", "A"},
    IpaEntry{"ɒ", "A"},
    IpaEntry{"ɔː", "O"},
    IpaEntry{"ɔ", "O"},
    IpaEntry{"oː", "O"},
    IpaEntry{"ʌ", "V"},
    IpaEntry{"ʊ", "U"},
    IpaEntry{"uː", "u"},
    IpaEntry{"u", "u"},
    IpaEntry{"ə", "@"},
    IpaEntry{"ɐ", "@"},
    IpaEntry{"ɚ", "r="},
    IpaEntry{"ɜː", "r="},
    IpaEntry{"ɜ", "r="},
    IpaEntry{"eɪ", "EI"},
    IpaEntry{"e", "EI"},
    IpaEntry{"aɪ", "AI"},
    IpaEntry{"ɔɪ", "OI"},
    IpaEntry{"oʊ", "@U"},
    IpaEntry{"o", "@U"},
    IpaEntry{"aʊ", "aU"},
    IpaEntry{"əl", "@ l"},
    IpaEntry{"n̩", "@ n"},
    IpaEntry{"p", "p"},
    IpaEntry{"b", "b"},
    IpaEntry{"t", "t"},
    IpaEntry{"d", "d"},
    IpaEntry{"k", "k"},
    IpaEntry{"ɡ", "g"},
    IpaEntry{"g", "g"},
    IpaEntry{"ɾ", "4"},
    IpaEntry{"ʔ", "t"},
    IpaEntry{"f", "f"},
    IpaEntry{"v", "v"},
    IpaEntry{"θ", "T"},
    IpaEntry{"ð", "D"},
    IpaEntry{"s", "s"},
    IpaEntry{"z", "z"},
    IpaEntry{"ʃ", "S"},
    IpaEntry{"ʒ", "Z"},
    IpaEntry{"h", "h"},
    IpaEntry{"tʃ", "tS"},
    IpaEntry{"dʒ", "dZ"},
    IpaEntry{"m", "m"},
    IpaEntry{"n", "n"},
    IpaEntry{"ŋ", "N"},
    IpaEntry{"l", "l"},
    IpaEntry{"ɹ", "r"},
    IpaEntry{"r", "r"},
    IpaEntry{"w", "w"},
    IpaEntry{"j", "j"},
    IpaEntry{"x", "k"},
    IpaEntry{"ç", "h"},
    IpaEntry{"ʍ", "w"},
    IpaEntry{"ɬ", "l"},
    // French words in English text.
    IpaEntry{"ʁ", "r"},
    IpaEntry{"y", "u"},
    IpaEntry{"ø", "@"},
    IpaEntry{"œ", "V"},
    IpaEntry{"ɑ̃", "A n"},
    IpaEntry{"ɛ̃", "E n"},
    IpaEntry{"ɔ̃", "O n"},
    IpaEntry{"œ̃", "V n"},
    IpaEntry{"ɲ", "n j"},
    IpaEntry{"ɥ", "w"},
};

// Registers of the voices' own pitch: fr3 starts near 125 Hz and ends near 84 Hz (its f0_start
// and f0_final), us1 near 105 and 76 Hz.
constexpr VoiceTable kFrench{
    "fr3", Language::kFrench, kFrenchSymbols, kFrenchIpa, Register{130, 105, 84, 150, 165, 12}, 250,
    450};
// One table serves all the US voices, which is why its name has no number. A symbol used on the
// right of kUsIpa needs a row in kUsSymbols, or findSymbol returns null for it. The reverse does
// not hold: p_h, t_h, k_h and _ have rows although no IPA entry produces them. The initialisers
// are positional, so exchanging the last two numbers would still compile. Like kFrench, the table
// has static storage, which lets tableFor hand out a reference to it.
constexpr VoiceTable kUs{
    "us", Language::kEnglish, kUsSymbols, kUsIpa, Register{115, 95, 76, 120, 135, 18}, 200, 450};

// The comparison is case-sensitive, so 'US1' does not start with 'us'. An empty prefix matches any
// text.
bool startsWith(std::string_view text, std::string_view prefix) {
  // substr cuts the length down to what the text holds, so a text shorter than the prefix is
  // compared whole and found unequal: 'u' against 'us' gives false. Starting at 0 is valid even
  // for an empty text, so this cannot throw.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Chooses by the voice's name first and uses the language only when the name decides nothing:
// 'us1' with Language::kFrench still gives the US table. There is no failure result, so a misspelt
// voice name quietly gets the table of the language passed in. The reference stays valid for the
// whole run, and callers need not copy the table.
const VoiceTable& tableFor(std::string_view voice, Language language) {
  // The voice may be given as a path, and only the part after the last slash counts. For
  // 'voices/fr3/fr3.voice' that is 'fr3.voice', whose extension does no harm because only the
  // beginning is tested.
  const size_t slash = voice.rfind('/');
  // A path ending in a slash leaves an empty name, since substr accepts a start equal to the
  // length. Neither prefix matches it then, and the language decides. The view points into the
  // caller's text and is not kept after the return.
  const std::string_view name = slash == std::string_view::npos ? voice : voice.substr(slash + 1);
  // A prefix test rather than an exact one, so us1, us2 and us1-formant share this table and a
  // further numbered US voice needs no change here. It also means that any other name beginning
  // with these two letters is taken as a US voice.
  if (startsWith(name, "us")) return kUs;
  if (startsWith(name, "fr")) return kFrench;
  // Every language value other than kFrench ends at the US table, so a table for a further
  // language needs its own branch here as well as a prefix test above.
  return language == Language::kFrench ? kFrench : kUs;
}

// Looks up one voice symbol, not an IPA string and not a sequence: an IPA entry such as '@ l'
// names two symbols and has to be split at the space first. Case matters, because 'e' and 'E', or
// 's' and 'S', are different sounds. The scan is linear, which is cheap for tables of a few dozen
// rows.
const SymbolInfo* findSymbol(const VoiceTable& table, std::string_view symbol) {
  // The loop variable must stay a reference, because its address is returned; with a copy the
  // pointer would dangle. The result points at the table's own row, so the caller must not free
  // it. If a symbol were listed twice, the first row would win.
  for (const SymbolInfo& info : table.symbols)
    if (info.symbol == symbol) return &info;
  // Null means that this voice has no such symbol, so callers have to test the result before
  // reading durations. A symbol of the other voice can end here too: '{' exists in the US table
  // but not in the French one.
  return nullptr;
}

// Gives the language a voice speaks, judged by its name alone. A name with neither known prefix
// counts as French, because that is the fallback passed on: 'us2' gives English, 'fr3' and 'xx1'
// give French.
Language voiceLanguage(std::string_view voice) {
  // The language is read from the chosen table instead of testing the prefixes again, so the two
  // functions cannot disagree: passing this result back to tableFor with the same voice selects
  // the same table. Changing the fallback here changes the language of every voice with an
  // unrecognised name.
  return tableFor(voice, Language::kFrench).language;
}

}  // namespace text
