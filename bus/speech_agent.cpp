#include "bus/speech_agent.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/event_loop.h"
#include "shell/settings.h"
#include "speech/mbrola_library.h"

namespace {

constexpr char kApplicationName[] = "Kavel";
constexpr char kReadyMessage[] = "Kavel Ready";
constexpr char kPhonemePattern[] = "^Tevra Phonemes=(.*)";
constexpr char kVisemePrefix[] = "Ombra Visemes=";
constexpr size_t kVisemePrefixLength = sizeof(kVisemePrefix) - 1;
constexpr char kPhonemeFile[] = "tts.pho";
constexpr char kSilenceFile[] = "./Pho/silence.pho";
constexpr char kPhonemeDuration[] = " 90";
constexpr char kFinalSilence[] = "_ 90";

static_assert(sizeof(kPhonemePattern) <= SpeechAgent::kPatternCapacity);

// Opens the phoneme file for writing from its start. An existing file is overwritten in place and
// cut to its new length once written, which gives the same file as truncating it on opening
// but spares the file system freeing and reallocating its block on every message (a few hundred
// microseconds before the viseme message can leave).
FILE* openPhonemeFile() {
  FILE* file = std::fopen(kPhonemeFile, "r+");
  return file != nullptr ? file : std::fopen(kPhonemeFile, "w");
}

// Writes one line per space-separated token of `text` ("token 90"), then "_ 90". Runs of spaces
// count as one separator; tabs belong to tokens. Returns false when the file cannot be written.
bool writePhonemeFile(const char* text) {
  FILE* file = openPhonemeFile();
  if (file == nullptr) return false;
  bool ok = true;
  const char* cursor = text;
  while (*cursor != '\0') {
    while (*cursor == ' ') ++cursor;
    size_t length = std::strcspn(cursor, " ");
    if (length == 0) break;
    ok = std::fwrite(cursor, 1, length, file) == length && ok;
    ok = std::fprintf(file, "%s\n", kPhonemeDuration) > 0 && ok;
    ok = std::fflush(file) == 0 && ok;
    cursor += length;
  }
  ok = std::fprintf(file, "%s\n", kFinalSilence) > 0 && ok;
  ok = std::fflush(file) == 0 && ok;
  long end = std::ftell(file);
  ok = end >= 0 && ftruncate(fileno(file), end) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

}  // namespace

SpeechAgent::SpeechAgent(const char* address) {
  if (address == nullptr) address = kDefaultBusAddress;
  std::snprintf(busAddress_, sizeof busAddress_, "%s", address);
  bus_ = new (std::nothrow) Ivy(kApplicationName, kReadyMessage, this, false);
  if (bus_ == nullptr) return;  // created() tells the start-up sequence
  // A Die request from a peer ends Kavel the way its Exit button does.
  bus_->setDieHook([] { platform::postQuitRequest(0); });
  connect();
}

void SpeechAgent::OnApplicationConnected(IvyPeer*) {}
void SpeechAgent::OnApplicationDisconnected(IvyPeer*) {}

// The bus object lives until the process ends: the delivery thread may still be inside
// onPhonemes when the program leaves its loop.
SpeechAgent::~SpeechAgent() = default;

void SpeechAgent::connect() {
  bus_->stop();
  mbrolaLibrary.initDatabase(databaseName);
  bus_->start(busAddress_);
}

void SpeechAgent::subscribe() {
  char pattern[kPatternCapacity];
  std::snprintf(pattern, sizeof pattern, "%s", kPhonemePattern);
  // Handed to the bus for the whole run; never released.
  auto* callback = new PhonemeCallback(this, &SpeechAgent::onPhonemes);
  bus_->BindMsg(pattern, callback);
}

void SpeechAgent::onPhonemes(IvyPeer*, int argumentCount, const char** arguments) {
  char joined[kTextCapacity];
  char visemeMessage[kTextCapacity];
  // The viseme message must hold the prefix and the whole text: a text that does not fit is
  // refused whole rather than cut, so that speech and lips never disagree.
  constexpr size_t kMaxTextLength = kTextCapacity - 1 - kVisemePrefixLength;
  size_t length = 0;
  for (int i = 0; i < argumentCount; ++i) length += std::strlen(arguments[i]);
  if (length > kMaxTextLength) {
    std::fprintf(stderr,
                 "Kavel: phoneme text of %zu characters refused; at most %zu characters fit the "
                 "viseme message\n",
                 length, kMaxTextLength);
    return;
  }
  joined[0] = '\0';
  size_t used = 0;
  for (int i = 0; i < argumentCount; ++i) {
    size_t part = std::strlen(arguments[i]);
    std::memcpy(joined + used, arguments[i], part + 1);
    used += part;
  }
  std::snprintf(visemeMessage, sizeof visemeMessage, "%s%s", kVisemePrefix, joined);

  bool written = writePhonemeFile(joined);
  if (!written)
    std::fprintf(stderr,
                 "Kavel: cannot write %s in the current folder; this message is not spoken\n",
                 kPhonemeFile);
  bus_->SendMsg("%s", visemeMessage);
  // An earlier message's file may still be there; speaking it would say the wrong thing.
  if (written) mbrolaLibrary.speak(kPhonemeFile);
  mbrolaLibrary.speak(kSilenceFile);
}
