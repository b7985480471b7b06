// The symbol tables of the voices: each voice symbol's class and durations, and the IPA symbols of
// espeak-ng that map to it.
#pragma once

#include <span>
#include <string_view>

#include "text/text_speech.h"

namespace text {

enum class PhoneClass { kVowel, kGlide, kLiquid, kNasal, kStop, kAffricate, kFricative, kSilence };

// A voice symbol with the inherent and minimum durations (ms) that the duration rules start from.
struct SymbolInfo {
  std::string_view symbol;
  PhoneClass phoneClass;
  bool voiced;
  int inherentMs;
  int minimumMs;
};

// An IPA symbol as espeak-ng writes it (stress marks removed) and the voice symbols it becomes,
// space-separated; "" is a symbol deliberately left unspoken (said so in the table).
struct IpaEntry {
  std::string_view ipa;
  std::string_view symbols;
};

// The pitch register of a table's voices, in Hz: the declination line from `top` to `base`,
// the low of a final fall, the high of a continuation rise and of a question, and the size of an
// accent.
struct Register {
  double top, base, finalLow, continuationHigh, questionHigh, accent;
};

struct VoiceTable {
  std::string_view name;
  Language language;
  std::span<const SymbolInfo> symbols;
  std::span<const IpaEntry> ipa;
  Register pitch;
  int shortPauseMs, longPauseMs;  // after a continuation, after a sentence
};

// The table for `voice`: "fr3" for French voices, "us" for us1, us2 and us1-formant; a voice of
// neither kind gets the table of `language`.
const VoiceTable& tableFor(std::string_view voice, Language language);
const SymbolInfo* findSymbol(const VoiceTable& table, std::string_view symbol);

}  // namespace text
