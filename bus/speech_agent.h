// Kavel's client on the bus: joins it as "Kavel", subscribes to phoneme messages, and for each one
// writes the phoneme file, forwards the viseme message and speaks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bus/speech_message.h"
#include "bus/voices.h"
#include "ivy/Ivy.h"
#include "platform/folder_lock.h"
#include "platform/interruption.h"
#include "shell/settings.h"

class SpeechAgent : public IvyApplicationCallback {
 public:
  static constexpr size_t kPatternCapacity = 60;
  static constexpr size_t kTextCapacity = kMessageTextCapacity;

  // Copies `busAddress` (the default bus when null), makes the bus object and calls connect().
  explicit SpeechAgent(const char* busAddress);
  void OnApplicationConnected(IvyPeer* peer) override;
  void OnApplicationDisconnected(IvyPeer* peer) override;
  ~SpeechAgent() override;

  // stop(), initDatabase with the databaseName setting (the phoneme messages' voice; the
  // languages' voices are loaded when a message first needs them), start() at busAddress.
  void connect();
  // Subscribes to "^Tevra Phonemes=(.*)", then (urgent) to Kavel's control messages, then to
  // "Kavel Say" messages (numbered with the phoneme messages); called once, right after
  // construction.
  void subscribe();
  // Handles one phoneme message; called on the bus library's delivery thread, one at a time.
  // Another Kavel in the same folder takes turns with this one (see kTurnFile): the message's
  // phoneme file is written and spoken whole, with its viseme sent between, during one turn.
  // The message's number (from 1, in arrival order) names it in the speech events. A Stop that
  // covers it at any step (the letters-to-sounds program of a Say, the wait for the turn,
  // synthesis, playback) ends that step: from then on only its Cancelled is sent.
  void onPhonemes(IvyPeer* context, int argumentCount, const char** arguments);
  // Handles "Kavel Stop", "Kavel Status?", "Kavel Volume=X", "Kavel Rate=X" and "Kavel
  // Voice[:fr|:en]=NAME"; called on the bus library's I/O thread as each arrives, while a message
  // may be spoken: never blocks (a voice is loaded by the message that first needs it).
  void onControl(IvyPeer* context, int argumentCount, const char** arguments);

  // The ranges of Kavel Volume and Kavel Rate; 1 is the normal loudness and speed.
  static constexpr double kMinVolume = 0.0, kMaxVolume = 2.0;
  static constexpr double kMinRate = 0.5, kMaxRate = 2.0;

  // Handles one "Kavel Say[:fr|:en]=TEXT" message the same way, with the phoneme lines made from
  // the text; a refused text gets a "Kavel Error ..." reply and nothing is spoken. Its number
  // is in the same sequence as the phoneme messages', and it gets the same speech events.
  void onSay(IvyPeer* context, int argumentCount, const char** arguments);

  // The phoneme file written for each message, and the silence spoken after it; both relative to
  // the current folder.
  static constexpr char kPhonemeFile[] = "tts.pho";
  static constexpr char kSilenceFile[] = "./Pho/silence.pho";
  // The file of the current folder whose lock gives the turn to speak.
  static constexpr char kTurnFile[] = "~kavel.lock";
  // A wait for the turn this long is told on stderr and the bus (Kavel Status waiting N).
  static constexpr int kLongTurnWaitMs = 5000;

  Ivy* bus() const { return bus_; }
  // False when the bus object could not be made; such an agent must not be used.
  bool created() const { return bus_ != nullptr; }

 private:
  // Runs `handler` for the message being delivered, with its number, unless a Stop that came
  // while its delivery was being handed over covers it (then it only gets its Cancelled).
  using NumberedHandler = void (SpeechAgent::*)(uint64_t, int, const char**);
  void handleNumbered(NumberedHandler handler, int argumentCount, const char** arguments);
  void handlePhonemes(uint64_t number, int argumentCount, const char** arguments);
  void handleSay(uint64_t number, int argumentCount, const char** arguments);
  void stopSpeech();
  void reportStatus();
  // The voice of the message beginning now, made the library's voice (see Voices::choose); a
  // voice that cannot be loaded is told on stderr and the bus. "" when none can be.
  std::string useVoice(VoiceUse use);
  // Sets `value` from "NAME=X" when X is a number in [low, high]; otherwise says why on the bus.
  void setLevel(const char* command, const char* name, double low, double high,
                std::atomic<double>& value);
  // True once a Stop covers message `number`.
  bool stopped(uint64_t number) const { return number != 0 && number <= stoppedThrough_.load(); }
  platform::Interruption stopOf(uint64_t number) const {
    return [this, number] { return stopped(number); };
  }
  void sendCancelled(uint64_t number);
  void sendEnd(uint64_t number);
  // Speaks `message` during the folder's turn, or sends only its Cancelled once a Stop covers it.
  void speak(const SpeechMessage& message);
  // Takes the folder's turn for `message`, telling once when it cannot or waits long.
  platform::FolderLock::Result takeTurn(const SpeechMessage& message);
  // Writes the phoneme file, sends the viseme message and speaks with the speech events; during
  // the message's turn.
  void speakInTurn(const SpeechMessage& message);

  std::string busAddress_;
  Ivy* bus_ = nullptr;  // never destroyed during the run
  platform::FolderLock turn_{kTurnFile};
  bool turnReported_ = false;  // a lock that cannot be taken is reported once

  int phonemeBinding_ = -1;
  // Every phoneme message numbered up to this one was cut or dropped by a Stop.
  std::atomic<uint64_t> stoppedThrough_{0};
  std::atomic<uint64_t> speaking_{0};  // the number of the message handled now, 0 when none
  std::atomic<bool> waiting_{false};   // that message waits for the folder's turn
  std::atomic<double> volume_{1.0};
  std::atomic<double> rate_{1.0};
  Voices voices_;
  mutable std::mutex speakingVoiceMutex_;
  std::string speakingVoice_;  // the voice of message speaking_, "" before it is chosen
};

class PhonemeCallback : public IvyMessageCallback {
 public:
  using Handler = void (SpeechAgent::*)(IvyPeer*, int, const char**);
  PhonemeCallback(SpeechAgent* target, Handler handler) : target_(target), handler_(handler) {}
  void OnMessage(IvyPeer* peer, int argc, const char** argv) override {
    (target_->*handler_)(peer, argc, argv);
  }
  ~PhonemeCallback() override = default;

 private:
  SpeechAgent* target_;
  Handler handler_;
};
