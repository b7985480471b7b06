/*
 * Lays the lines of a phoneme file end to end as marks on a timeline, then reports them on the bus
 * as playback reaches them. onPlayed() compares the device's frame count with each mark's start,
 * and finish() sends whatever is still due. The flags and nextMark_ keep the order Begin,
 * phonemes, End however far apart the reported positions are.
 */
#include "bus/speech_events.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace {

constexpr double kDefaultDurationMs = 90.0;

// Rounds down: 90 ms at 22050 Hz is frame 1984 (from 1984.5), so a mark starting there is sent
// from 1985 frames on.
uint64_t frameAt(uint64_t ms, unsigned rate) { return ms * rate / 1000; }

}  // namespace

unsigned phonemeDurationMs(double rate) {
  // Rounded to the nearest: rate 0.5 gives 180 ms, 1.3 gives 69 (from 69.2). `rate` must not be 0.
  return static_cast<unsigned>(std::lround(kDefaultDurationMs / rate));
}

SpeechEvents::SpeechEvents(Ivy* bus, const SpeechMessage& message,
                           const std::atomic<uint64_t>& stoppedThrough)
    : CutOnStop(message.number, stoppedThrough), bus_(bus) {
  const size_t marked = message.lines.size() - std::min(message.closingLines, message.lines.size());
  for (size_t i = 0; i < marked; ++i) {
    std::istringstream fields(message.lines[i]);
    std::string symbol;
    unsigned durationMs = 0;
    // A line without a symbol and a duration gets no mark and takes no time.
    if (!(fields >> symbol >> durationMs)) continue;
    marks_.push_back({symbol, endMs_, durationMs});
    endMs_ += durationMs;
  }
}

void SpeechEvents::sendTimeline() {
  std::string message = "Kavel Timeline " + std::to_string(number());
  for (const Mark& mark : marks_) {
    message += ' ' + mark.symbol + ' ' + std::to_string(mark.startMs) + ' ' +
               std::to_string(mark.durationMs);
  }
  bus_->SendMsg("%s", message.c_str());
}

void SpeechEvents::onPlayed(uint64_t frames, unsigned rate) {
  if (frames == 0 || finished_) return;
  if (!begun_) sendBegin();
  // A phoneme is heard once the device has played its first sample.
  while (nextMark_ < marks_.size() && frames > frameAt(marks_[nextMark_].startMs, rate))
    sendNextPhoneme();
  if (nextMark_ == marks_.size() && frames >= frameAt(endMs_, rate)) sendEnd();
}

void SpeechEvents::finish() {
  // After End, a late Stop sends no Cancelled.
  if (finished_) return;
  if (cutRequested()) {
    finished_ = true;
    bus_->SendMsg("Kavel Cancelled %llu", static_cast<unsigned long long>(number()));
    return;
  }
  if (!begun_) sendBegin();
  while (nextMark_ < marks_.size()) sendNextPhoneme();
  sendEnd();
}

void SpeechEvents::sendBegin() {
  begun_ = true;
  bus_->SendMsg("Kavel Begin %llu", static_cast<unsigned long long>(number()));
}

void SpeechEvents::sendNextPhoneme() {
  bus_->SendMsg("Kavel Phoneme %llu %zu %s", static_cast<unsigned long long>(number()), nextMark_,
                marks_[nextMark_].symbol.c_str());
  ++nextMark_;
}

void SpeechEvents::sendEnd() {
  finished_ = true;
  bus_->SendMsg("Kavel End %llu", static_cast<unsigned long long>(number()));
}
