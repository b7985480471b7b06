// Kavel's client on the bus: joins it as "Kavel", subscribes to phoneme messages, and for each one
// writes the phoneme file, forwards the viseme message and speaks.
#pragma once

#include <cstddef>

#include "ivy/Ivy.h"

class SpeechAgent : public IvyApplicationCallback {
 public:
  static constexpr size_t kBusAddressCapacity = 100;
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
  void onPhonemes(IvyPeer* context, int argumentCount, const char** arguments);
  // Handles one "Kavel Say[:fr|:en]=TEXT" message the same way, with the phoneme lines made from
  // the text; a refused text gets a "Kavel Error ..." reply and nothing is spoken.
  void onSay(IvyPeer* context, int argumentCount, const char** arguments);

  Ivy* bus() const { return bus_; }
  // False when the bus object could not be made; such an agent must not be used.
  bool created() const { return bus_ != nullptr; }

 private:
  // The path every message takes once its phoneme file is `written` (or could not be): the
  // viseme message, then the phoneme file and the silence file spoken.
  void forwardAndSpeak(bool written, const char* visemeMessage);

  char busAddress_[kBusAddressCapacity] = {};
  Ivy* bus_ = nullptr;  // never destroyed during the run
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
