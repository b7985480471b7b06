/*
 * Keeps a slot for each use of a voice and settles which voice speaks the next message. request()
 * only checks and records a name, while choose() later does the loading and, on failure, falls
 * back to a voice that has loaded before. The two may run on different threads and share the slots
 * under mutex_, which is never held during a load, so a request does not wait for one.
 */
#include "bus/voices.h"

#include "text/text_speech.h"

namespace {

constexpr const char* kDefaultFrenchVoice = "fr3";
constexpr const char* kDefaultEnglishVoice = "us1";
// How much of a refused name a reply shows.
constexpr size_t kShownNameLength = 40;
constexpr const char* kNoVoiceNamed = "no voice named (Voice=NAME, Voice:fr=NAME or Voice:en=NAME)";

bool voiceNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// `name` as a reply can carry it: printable ASCII, cut to kShownNameLength bytes.
std::string shownName(std::string_view name) {
  std::string shown;
  for (char c : name.substr(0, kShownNameLength)) shown += (c >= ' ' && c <= '~') ? c : '?';
  if (name.size() > kShownNameLength) shown += "...";
  return shown;
}

// `name` shown between single quotes.
std::string quoted(std::string_view name) {
  std::string text(1, '\'');
  text += shownName(name);
  text += '\'';
  return text;
}

}  // namespace

const char* voiceUseName(VoiceUse use) {
  switch (use) {
    case VoiceUse::kFrench:
      return "French";
    case VoiceUse::kEnglish:
      return "English";
    case VoiceUse::kPhonemes:
      break;
  }
  return "phoneme messages";
}

std::string voiceNameRefusal(std::string_view name) {
  if (name.empty()) return kNoVoiceNamed;
  if (name.size() > kMaxVoiceNameLength)
    return "the voice name has " + std::to_string(name.size()) + " bytes; at most " +
           std::to_string(kMaxVoiceNameLength);
  // front() needs the empty name to have been refused above.
  bool plain = name.front() != '.';
  for (char c : name) plain = plain && voiceNameCharacter(c);
  if (!plain)
    return quoted(name) +
           " is not a voice name: name an installed voice (letters, digits, '-', '_' and '.', "
           "not first), never a path";
  return "";
}

void Voices::start(const std::string& base, bool baseLoaded, const std::string& french,
                   const std::string& english) {
  const bool englishBase = text::voiceLanguage(base) == text::Language::kEnglish;
  std::lock_guard<std::mutex> lock(mutex_);
  // A base that did not load keeps its name with `failed` unset, so the first phoneme message
  // tries it again.
  slot(VoiceUse::kPhonemes) = {base, baseLoaded ? base : "", false};
  Slot& frenchSlot = slot(VoiceUse::kFrench);
  Slot& englishSlot = slot(VoiceUse::kEnglish);
  // With base us1, French gets fr3 and English us1; with base fr3, French gets fr3 and English
  // us1.
  frenchSlot = {!french.empty() ? french : englishBase ? kDefaultFrenchVoice : base, "", false};
  englishSlot = {!english.empty() ? english : englishBase ? base : kDefaultEnglishVoice, "", false};
}

std::string Voices::request(std::string_view command) {
  constexpr std::string_view kCommand = "Voice";
  if (command.substr(0, kCommand.size()) != kCommand) return "not a Voice command";
  std::string_view rest = command.substr(kCommand.size());
  VoiceUse use = VoiceUse::kPhonemes;
  if (!rest.empty() && rest.front() == ':') {
    // "Voice:en=us2" leaves ":en=us2" here: '=' is at 3, the language is the 2 characters before
    // it, and `rest` becomes "=us2". Without '=', `rest` ends up empty and is refused below, after
    // the language check.
    const size_t equals = rest.find('=');
    const std::string_view language =
        rest.substr(1, equals == std::string_view::npos ? std::string_view::npos : equals - 1);
    if (language == "fr") {
      use = VoiceUse::kFrench;
    } else if (language == "en") {
      use = VoiceUse::kEnglish;
    } else {
      return "unknown language " + quoted(language) + " (Voice:fr= or Voice:en=)";
    }
    rest = equals == std::string_view::npos ? std::string_view() : rest.substr(equals);
  }
  if (rest.empty() || rest.front() != '=') return kNoVoiceNamed;
  const std::string_view name = rest.substr(1);
  std::string refusal = voiceNameRefusal(name);
  if (!refusal.empty()) return refusal;
  std::lock_guard<std::mutex> lock(mutex_);
  slot(use).name = std::string(name);
  // Naming a voice again, even the same one, allows a new attempt to load it.
  slot(use).failed = false;
  return "";
}

std::string Voices::name(VoiceUse use) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slot(use).name;
}

std::string Voices::choose(VoiceUse use, VoiceLoader& library, std::string& refusal) {
  refusal.clear();
  std::string wanted;
  bool failedBefore = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted = slot(use).name;
    failedBefore = slot(use).failed;
  }
  std::string error;
  // A voice already held is used without a load, even when an earlier attempt at it failed.
  if (wanted == library.loaded() || (!failedBefore && library.load(wanted, error))) {
    std::lock_guard<std::mutex> lock(mutex_);
    slot(use).spoken = wanted;
    // The name may have changed during the load; `failed` then belongs to the newer name and is
    // left alone.
    if (slot(use).name == wanted) slot(use).failed = false;
    return wanted;
  }
  // The voice in use is kept: the one this use last spoke with, else the phoneme messages'.
  std::string standIn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& chosen = slot(use);
    // A voice that spoke before but fails now cannot stand in for itself.
    if (chosen.spoken != wanted) standIn = chosen.spoken;
    const std::string& phonemeVoice = slot(VoiceUse::kPhonemes).spoken;
    if (standIn.empty() && use != VoiceUse::kPhonemes && phonemeVoice != wanted)
      standIn = phonemeVoice;
    // A request that came meanwhile is left for the next message.
    if (chosen.name == wanted) {
      chosen.failed = standIn.empty();
      if (!standIn.empty()) chosen.name = standIn;
    }
  }
  // A failure already told is not told again with each message.
  if (!failedBefore) refusal = "the voice " + quoted(wanted) + " could not be loaded: " + error;
  if (!standIn.empty() && standIn != library.loaded() && !library.load(standIn, error)) {
    if (!refusal.empty()) refusal += "; ";
    refusal += "nor could " + quoted(standIn) + ": " + error;
    standIn.clear();
  }
  if (refusal.empty()) return standIn;
  refusal += "; ";
  refusal += voiceUseName(use);
  if (standIn.empty()) {
    refusal += std::string(use == VoiceUse::kPhonemes ? " are" : " is") +
               " not spoken until a voice that loads is set (Kavel Voice";
    refusal += use == VoiceUse::kFrench ? ":fr=" : use == VoiceUse::kEnglish ? ":en=" : "=";
    refusal += "NAME)";
  } else {
    refusal += std::string(use == VoiceUse::kPhonemes ? " are" : " is") + " spoken with " +
               shownName(standIn);
  }
  return standIn;
}
