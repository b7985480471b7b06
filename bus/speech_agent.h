// Kavel's client on the bus: joins it as "Kavel", subscribes to phoneme messages, and for each one
// writes the phoneme file, forwards the viseme message and speaks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ivy/Ivy.h"
#include "platform/work_file.h"
#include "shell/settings.h"

class SpeechAgent : public IvyApplicationCallback {
 public:
  static constexpr size_t kPatternCapacity = 60;
  static constexpr size_t kTextCapacity = 2048;

  // Copies `busAddress` (the default bus when null), makes the bus object and calls connect().
  explicit SpeechAgent(const char* busAddress);
  void OnApplicationConnected(IvyPeer* peer) override;
  void OnApplicationDisconnected(IvyPeer* peer) override;
  ~SpeechAgent() override;

  // stop(), initDatabase with the databaseName setting, start() at busAddress.
  void connect();
  // Subscribes to "^Tevra Phonemes=(.*)" and to "Kavel Say" messages; called once, right after
  // construction.
  void subscribe();
  // Handles one phoneme message; called on the bus library's delivery thread, one at a time.
  // Another Kavel in the same folder takes turns with this one (see kTurnFile): the message's
  // phoneme file is written and spoken whole, with its viseme sent between, during one turn.
  void onPhonemes(IvyPeer* context, int argumentCount, const char** arguments);
  // Handles one "Kavel Say[:fr|:en]=TEXT" message the same way, with the phoneme lines made from
  // the text; a refused text gets a "Kavel Error ..." reply and nothing is spoken.
  void onSay(IvyPeer* context, int argumentCount, const char** arguments);

  // The phoneme file written for each message, and the silence spoken after it; both relative to
  // the current folder.
  static constexpr char kPhonemeFile[] = "tts.pho";
  static constexpr char kSilenceFile[] = "./Pho/silence.pho";
  // The file of the current folder whose lock gives the turn to speak.
  static constexpr char kTurnFile[] = "~kavel.lock";

  Ivy* bus() const { return bus_; }
  // False when the bus object could not be made; such an agent must not be used.
  bool created() const { return bus_ != nullptr; }

 private:
  // Takes the folder's turn to speak (reporting once when it cannot); true when taken.
  bool takeTurn();
  // Writes the phoneme file (from `text`, or the given `lines` of a Say message), sends the
  // viseme message and speaks; during the message's turn.
  void speakInTurn(const char* text, const char* visemeMessage,
                   const std::vector<std::string>* lines = nullptr);

  char busAddress_[kBusAddressCapacity] = {};
  Ivy* bus_ = nullptr;  // never destroyed during the run
  platform::FolderTurn turn_{kTurnFile};
  bool turnReported_ = false;  // a lock that cannot be taken is reported once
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
