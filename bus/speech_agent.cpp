#include "bus/speech_agent.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>

#include "bus/phoneme_file.h"
#include "bus/say_message.h"
#include "bus/speech_events.h"
#include "platform/event_loop.h"
#include "platform/work_file.h"
#include "shell/settings.h"
#include "speech/mbrola_library.h"
#include "text/text_speech.h"

namespace {

constexpr char kApplicationName[] = "Kavel";
constexpr char kReadyMessage[] = "Kavel Ready";
constexpr char kPhonemePattern[] = "^Tevra Phonemes=(.*)";
// One subscription for every control message, so that a peer sees one more expression only.
constexpr char kControlPattern[] = "^Kavel (Stop|Status\\?|Volume=.*|Rate=.*|Voice[=:].*)$";
constexpr char kSayPattern[] = "^Kavel Say(:[^=]*)?=(.*)";
// The work files; none may be a symbolic link or anything but a regular file.
constexpr const char* kWorkFiles[] = {SpeechAgent::kPhonemeFile, MbrolaLibrary::kRawWorkFile,
                                      MbrolaLibrary::kWaveWorkFile};

// The first work file that Kavel must not write, with what is wrong with it; null when all can be.
const char* unusableWorkFile(platform::WorkFileState& state) {
  for (const char* file : kWorkFiles) {
    state = platform::workFileState(file);
    if (state != platform::WorkFileState::kUsable) return file;
  }
  return nullptr;
}

// The process-wide synthesis library, as the voices see it.
class LibraryVoice : public VoiceLoader {
 public:
  std::string loaded() const override { return mbrolaLibrary.loadedVoice(); }
  bool load(const std::string& name, std::string& error) override {
    return mbrolaLibrary.loadVoice(name.c_str(), error);
  }
};

// What Kavel Status names when no voice could be loaded for the message.
constexpr char kNoVoice[] = "none";

static_assert(sizeof(kPhonemePattern) <= SpeechAgent::kPatternCapacity);
static_assert(sizeof(kSayPattern) <= SpeechAgent::kPatternCapacity);

}  // namespace

SpeechAgent::SpeechAgent(const char* address) {
  if (address == nullptr) address = kDefaultBusAddress;
  busAddress_ = address;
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
  const bool loaded = mbrolaLibrary.initDatabase(databaseName) >= 0;
  voices_.start(databaseName, loaded, frenchVoice, englishVoice);
  bus_->start(busAddress_.c_str());
}

void SpeechAgent::subscribe() {
  // Handed to the bus for the whole run; never released.
  auto* callback = new PhonemeCallback(this, &SpeechAgent::onPhonemes);
  phonemeBinding_ = bus_->BindMsg(kPhonemePattern, callback);
  if (phonemeBinding_ < 0)
    std::fprintf(stderr,
                 "Kavel: the bus refused the subscription \"%s\"; no phoneme message will "
                 "reach Kavel (start it again; if this persists, report it)\n",
                 kPhonemePattern);
  auto* control = new PhonemeCallback(this, &SpeechAgent::onControl);
  if (bus_->BindUrgentMsg(kControlPattern, control) < 0)
    std::fprintf(stderr,
                 "Kavel: the bus refused the subscription \"%s\"; Kavel cannot be stopped or "
                 "set from the bus\n",
                 kControlPattern);
  // Numbered with the phoneme messages: one sequence of N in the speech events, and a Stop
  // drops queued messages of both kinds.
  if (bus_->BindMsgNumberedWith(kSayPattern, new PhonemeCallback(this, &SpeechAgent::onSay),
                                phonemeBinding_) < 0)
    std::fprintf(stderr,
                 "Kavel: the bus refused the subscription \"%s\"; no Say message will reach "
                 "Kavel (start it again; if this persists, report it)\n",
                 kSayPattern);
}

void SpeechAgent::onControl(IvyPeer*, int argumentCount, const char** arguments) {
  if (argumentCount < 1) return;
  const char* command = arguments[0];
  if (std::strcmp(command, "Stop") == 0) return stopSpeech();
  if (std::strcmp(command, "Status?") == 0) return reportStatus();
  if (std::strncmp(command, "Volume=", 7) == 0)
    return setLevel(command, "Volume", kMinVolume, kMaxVolume, volume_);
  if (std::strncmp(command, "Rate=", 5) == 0)
    return setLevel(command, "Rate", kMinRate, kMaxRate, rate_);
  if (std::strncmp(command, "Voice", 5) == 0) {
    const std::string refusal = voices_.request(command);
    if (!refusal.empty()) bus_->SendMsg("Kavel Error Voice refused: %s", refusal.c_str());
  }
}

// The message spoken now is cut by its own thread, which sends its Cancelled; those waiting are
// dropped from the bus's queue here and never begin.
void SpeechAgent::stopSpeech() {
  const Ivy::DroppedMsgs dropped = bus_->DropQueuedMsgs(phonemeBinding_);
  stoppedThrough_.store(dropped.first + dropped.count - 1);
  for (uint64_t n = dropped.first; n < dropped.first + dropped.count; ++n) sendCancelled(n);
}

void SpeechAgent::sendCancelled(uint64_t number) {
  bus_->SendMsg("Kavel Cancelled %llu", static_cast<unsigned long long>(number));
}

void SpeechAgent::sendEnd(uint64_t number) {
  bus_->SendMsg("Kavel End %llu", static_cast<unsigned long long>(number));
}

void SpeechAgent::reportStatus() {
  const uint64_t speaking = speaking_.load();
  std::string voice;
  if (speaking != 0) {
    std::lock_guard<std::mutex> lock(speakingVoiceMutex_);
    voice = speakingVoice_;
  }
  if (voice.empty()) voice = voices_.name(VoiceUse::kPhonemes);
  if (speaking == 0) {
    bus_->SendMsg("Kavel Status idle voice=%s", voice.c_str());
    return;
  }
  bus_->SendMsg("Kavel Status %s %llu queued=%llu voice=%s",
                waiting_.load() ? "waiting" : "speaking", static_cast<unsigned long long>(speaking),
                static_cast<unsigned long long>(bus_->QueuedMsgs(phonemeBinding_)), voice.c_str());
}

std::string SpeechAgent::useVoice(VoiceUse use) {
  LibraryVoice library;
  std::string refusal;
  const std::string voice = voices_.choose(use, library, refusal);
  if (!refusal.empty()) {
    std::fprintf(stderr, "Kavel: Voice refused: %s\n", refusal.c_str());
    bus_->SendMsg("Kavel Error Voice refused: %s", refusal.c_str());
  }
  std::lock_guard<std::mutex> lock(speakingVoiceMutex_);
  speakingVoice_ = voice.empty() ? kNoVoice : voice;
  return voice;
}

void SpeechAgent::setLevel(const char* command, const char* name, double low, double high,
                           std::atomic<double>& value) {
  const char* text = command + std::strlen(name) + 1;
  const char* end = text + std::strlen(text);
  double parsed = 0;
  const auto [parsedEnd, error] = std::from_chars(text, end, parsed);
  // NaN fails both comparisons.
  if (error == std::errc() && parsedEnd == end && parsed >= low && parsed <= high) {
    value.store(parsed);
    return;
  }
  bus_->SendMsg("Kavel Error %s refused: %s takes a number from %g to %g", command, name, low,
                high);
}

void SpeechAgent::onPhonemes(IvyPeer*, int argumentCount, const char** arguments) {
  handleNumbered(&SpeechAgent::handlePhonemes, argumentCount, arguments);
}

void SpeechAgent::onSay(IvyPeer*, int argumentCount, const char** arguments) {
  handleNumbered(&SpeechAgent::handleSay, argumentCount, arguments);
}

void SpeechAgent::handleNumbered(NumberedHandler handler, int argumentCount,
                                 const char** arguments) {
  const uint64_t number = bus_->DeliveringMsgNumber();
  // Received before a Stop that came while its delivery was being handed over: dropped too.
  if (stopped(number)) return sendCancelled(number);
  {
    std::lock_guard<std::mutex> lock(speakingVoiceMutex_);
    speakingVoice_.clear();
  }
  speaking_.store(number);
  (this->*handler)(number, argumentCount, arguments);
  speaking_.store(0);
}

void SpeechAgent::handlePhonemes(uint64_t number, int argumentCount, const char** arguments) {
  SpeechMessage message;
  std::string refusal;
  if (!phonemeMessage(number, argumentCount, arguments, phonemeDurationMs(rate_.load()), message,
                      refusal)) {
    std::fprintf(stderr, "Kavel: %s\n", refusal.c_str());
    return sendEnd(number);
  }
  message.voice = useVoice(VoiceUse::kPhonemes);
  speak(message);
}

void SpeechAgent::handleSay(uint64_t number, int argumentCount, const char** arguments) {
  const char* tag = argumentCount > 0 ? arguments[0] : "";
  const char* text = argumentCount > 1 ? arguments[1] : "";
  text::Language textLanguage = text::Language::kFrench;
  std::string error;
  // A text refused whole changes no voice.
  if (sayLanguage(tag, language, voices_.name(VoiceUse::kPhonemes), textLanguage, error))
    error = text::refusal(text);
  SayRequest request;
  if (error.empty()) {
    const VoiceUse use =
        textLanguage == text::Language::kEnglish ? VoiceUse::kEnglish : VoiceUse::kFrench;
    const std::string voice = useVoice(use);
    // With no voice loaded the text still gets the symbols of the one named, for its visemes.
    request = sayMessage(number, textLanguage, text, voice.empty() ? voices_.name(use) : voice,
                         rate_.load(), stopOf(number));
    request.message.voice = voice;
    error = request.error;
  }
  // Stopped while its letters were turned into sounds: whatever that step gave is dropped.
  if (stopped(number)) return sendCancelled(number);
  if (!error.empty()) {
    std::fprintf(stderr, "Kavel: Say refused: %s\n", error.c_str());
    bus_->SendMsg("Kavel Error Say refused: %s", error.c_str());
    return sendEnd(number);
  }
  speak(request.message);
}

void SpeechAgent::speak(const SpeechMessage& message) {
  using Turn = platform::FolderLock::Result;
  const Turn turn = takeTurn(message);
  if (turn == Turn::kInterrupted) return sendCancelled(message.number);
  if (turn == Turn::kRefused) {
    std::fprintf(stderr, "Kavel: the work file %s; this message is not spoken\n",
                 turn_.error().c_str());
    bus_->SendMsg("%s%s", kVisemePrefix, message.visemeText.c_str());
    return sendEnd(message.number);
  }
  speakInTurn(message);
  if (turn == Turn::kTaken) turn_.give();
}

platform::FolderLock::Result SpeechAgent::takeTurn(const SpeechMessage& message) {
  using Turn = platform::FolderLock::Result;
  waiting_.store(true);
  const Turn turn = turn_.take(stopOf(message.number), kLongTurnWaitMs, [&] {
    const std::string holder = turn_.holder();
    std::fprintf(stderr,
                 "Kavel: message %llu has waited %d s for its turn: %s holds %s in this folder "
                 "(another Kavel speaking, or a program holding the file); it is spoken once the "
                 "lock is free, and Kavel Stop cancels it\n",
                 static_cast<unsigned long long>(message.number), kLongTurnWaitMs / 1000,
                 holder.empty() ? "another process" : holder.c_str(), kTurnFile);
    reportStatus();
  });
  waiting_.store(false);
  if (turn == Turn::kUnavailable && !turnReported_) {
    turnReported_ = true;
    std::fprintf(stderr, "Kavel: %s\n", turn_.error().c_str());
  }
  return turn;
}

void SpeechAgent::speakInTurn(const SpeechMessage& message) {
  const uint64_t number = message.number;
  // The Stop may have come just as the turn did.
  if (stopped(number)) return sendCancelled(number);
  SpeechEvents events(bus_, message, stoppedThrough_);
  platform::WorkFileState state;
  if (const char* file = unusableWorkFile(state)) {
    std::fprintf(stderr, "Kavel: the work file %s %s; this message is not spoken\n", file,
                 platform::workFileAdvice(state));
    bus_->SendMsg("%s%s", kVisemePrefix, message.visemeText.c_str());
    events.finish();
    return;
  }
  errno = 0;
  const bool written = writePhonemeLines(kPhonemeFile, message.lines);
  if (!written) {
    // The cause matters: a full disk, a folder without write access, or a process that has no
    // descriptor left (many peers connected) each need a different remedy.
    int cause = errno;
    std::fprintf(stderr,
                 "Kavel: cannot write %s in the current folder (%s); this message is not spoken\n",
                 kPhonemeFile, cause != 0 ? std::strerror(cause) : "write failed");
  }
  if (stopped(number)) return sendCancelled(number);
  if (message.rewrittenTokens > 0)
    std::fprintf(stderr,
                 "Kavel: %zu token(s) of this message held a tab or one of , ( ) ; # CR VT FF; "
                 "each is written with %c in their place and spoken as one unknown symbol of "
                 "the same duration\n",
                 message.rewrittenTokens, kPhonemeFileReplacement);
  for (const std::string& warning : message.warnings) {
    std::fprintf(stderr, "Kavel: %s\n", warning.c_str());
    bus_->SendMsg("Kavel Error %s", warning.c_str());
  }
  bus_->SendMsg("%s%s", kVisemePrefix, message.visemeText.c_str());
  events.sendTimeline();
  const double gain = volume_.load();
  // An earlier message's file may still be there; speaking it would say the wrong thing. A
  // message whose voice could not be loaded is not spoken with whatever voice is held.
  const bool voiced = !message.voice.empty();
  if (written && voiced) mbrolaLibrary.speak(kPhonemeFile, {gain, &events});
  events.finish();
  CutOnStop silenceCut(number, stoppedThrough_);
  if (voiced && !silenceCut.cutRequested()) mbrolaLibrary.speak(kSilenceFile, {gain, &silenceCut});
}
