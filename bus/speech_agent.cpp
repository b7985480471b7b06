#include "bus/speech_agent.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "bus/phoneme_file.h"
#include "bus/say_message.h"
#include "platform/event_loop.h"
#include "shell/settings.h"
#include "speech/mbrola_library.h"

namespace {

constexpr char kApplicationName[] = "Kavel";
constexpr char kReadyMessage[] = "Kavel Ready";
constexpr char kPhonemePattern[] = "^Tevra Phonemes=(.*)";
constexpr char kSayPattern[] = "^Kavel Say(:[^=]*)?=(.*)";
constexpr char kVisemePrefix[] = "Ombra Visemes=";
constexpr size_t kVisemePrefixLength = sizeof(kVisemePrefix) - 1;
constexpr char kPhonemeFile[] = "tts.pho";
constexpr char kSilenceFile[] = "./Pho/silence.pho";

static_assert(sizeof(kPhonemePattern) <= SpeechAgent::kPatternCapacity);
static_assert(sizeof(kSayPattern) <= SpeechAgent::kPatternCapacity);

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
  std::snprintf(pattern, sizeof pattern, "%s", kSayPattern);
  bus_->BindMsg(pattern, new PhonemeCallback(this, &SpeechAgent::onSay));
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

  forwardAndSpeak(writePhonemeFile(kPhonemeFile, joined), visemeMessage);
}

void SpeechAgent::onSay(IvyPeer*, int argumentCount, const char** arguments) {
  constexpr size_t kMaxPhonemeLength = kTextCapacity - 1 - kVisemePrefixLength;
  const SayRequest request = sayToPhonemeLines(argumentCount > 0 ? arguments[0] : "",
                                               argumentCount > 1 ? arguments[1] : "", language,
                                               databaseName, kMaxPhonemeLength);
  if (!request.error.empty()) {
    std::fprintf(stderr, "Kavel: Say refused: %s\n", request.error.c_str());
    bus_->SendMsg("Kavel Error Say refused: %s", request.error.c_str());
    return;
  }
  for (const std::string& warning : request.warnings) {
    std::fprintf(stderr, "Kavel: Say: %s; spoken as a pause\n", warning.c_str());
    bus_->SendMsg("Kavel Error Say: %s; spoken as a pause", warning.c_str());
  }
  char visemeMessage[kTextCapacity];
  std::snprintf(visemeMessage, sizeof visemeMessage, "%s%s", kVisemePrefix,
                request.phonemes.c_str());
  forwardAndSpeak(writePhonemeLines(kPhonemeFile, request.lines), visemeMessage);
}

void SpeechAgent::forwardAndSpeak(bool written, const char* visemeMessage) {
  if (!written)
    std::fprintf(stderr,
                 "Kavel: cannot write %s in the current folder; this message is not spoken\n",
                 kPhonemeFile);
  bus_->SendMsg("%s", visemeMessage);
  // An earlier message's file may still be there; speaking it would say the wrong thing.
  if (written) mbrolaLibrary.speak(kPhonemeFile);
  mbrolaLibrary.speak(kSilenceFile);
}
