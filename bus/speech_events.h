// What Kavel tells the bus about one phoneme message while it speaks it: its timeline before the
// sound, then Begin, each Phoneme and End as the device plays them, or Cancelled when a Stop cut
// it. The positions come from the sound player (the device's own play position), so the events
// follow what is heard, not what was written.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bus/speech_message.h"
#include "ivy/Ivy.h"
#include "platform/sound_player.h"

// Cuts the sound of message `number` once a Stop has covered it (see SpeechAgent::onControl).
class CutOnStop : public platform::PlaybackObserver {
 public:
  CutOnStop(uint64_t number, const std::atomic<uint64_t>& stoppedThrough)
      : number_(number), stoppedThrough_(stoppedThrough) {}
  void onPlayed(uint64_t, unsigned) override {}
  bool cutRequested() override { return number_ != 0 && number_ <= stoppedThrough_.load(); }
  uint64_t number() const { return number_; }

 private:
  uint64_t number_;
  const std::atomic<uint64_t>& stoppedThrough_;
};

// Used on the delivery thread only, for the message it speaks; `bus` must outlive it.
class SpeechEvents : public CutOnStop {
 public:
  // One mark per line of the message's phoneme file ("SYMBOL DURATION ..."), with the line's
  // duration, its closing lines left out.
  SpeechEvents(Ivy* bus, const SpeechMessage& message, const std::atomic<uint64_t>& stoppedThrough);

  // "Kavel Timeline N SYMBOL START DURATION ...", before anything is played.
  void sendTimeline();
  void onPlayed(uint64_t frames, unsigned rate) override;
  // Once the speech's playback has returned: Cancelled when it was cut before its last phoneme,
  // otherwise what the device position did not reach (a sound shorter than its timeline, or
  // none played) and End. Exactly one of End and Cancelled is sent per message.
  void finish();

 private:
  struct Mark {
    std::string symbol;
    uint64_t startMs;
    unsigned durationMs;
  };
  void sendBegin();
  void sendNextPhoneme();
  void sendEnd();

  Ivy* bus_;
  std::vector<Mark> marks_;
  uint64_t endMs_ = 0;  // where the last mark ends
  bool begun_ = false;
  size_t nextMark_ = 0;
  bool finished_ = false;  // End or Cancelled has been sent
};

// The duration of each phoneme written for a message at speaking rate `rate`: 90 ms divided by
// it, in whole milliseconds.
unsigned phonemeDurationMs(double rate);
