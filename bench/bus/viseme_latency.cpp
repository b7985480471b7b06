// Phoneme message to viseme message, timed at the sender: joins the bus, waits for Kavel, then
// sends "Tevra Phonemes=..." one at a time and times each "Ombra Visemes=..." that comes back.
// Messages are paced so that each one finds Kavel idle (its speech has ended).
//   viseme_latency BUS [COUNT] [PACE_MS]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ivy/Ivy.h"

namespace {

using Clock = std::chrono::steady_clock;

class VisemeWaiter : public IvyMessageCallback, public IvyApplicationCallback {
 public:
  void OnMessage(IvyPeer*, int, const char**) override {
    std::lock_guard<std::mutex> lock(mutex_);
    arrived_ = Clock::now();
    ++count_;
    changed_.notify_all();
  }
  void OnApplicationConnected(IvyPeer* peer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer->name() == "Kavel") kavelSeen_ = true;
    changed_.notify_all();
  }
  void OnApplicationDisconnected(IvyPeer*) override {}

  bool waitForKavel(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return kavelSeen_; });
  }
  // Waits for the viseme numbered `expected` (1-based); returns its arrival time.
  bool waitFor(long expected, Clock::time_point* when) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool ok = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= expected; });
    *when = arrived_;
    return ok;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point arrived_;
  long count_ = 0;
  bool kavelSeen_ = false;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: viseme_latency BUS [COUNT] [PACE_MS]\n");
    return 2;
  }
  const long count = argc > 2 ? std::atol(argv[2]) : 200;
  const int paceMs = argc > 3 ? std::atoi(argv[3]) : 150;
  VisemeWaiter waiter;
  Ivy bus("VisemeLatency", "VisemeLatency Ready", &waiter, false);
  bus.BindMsg("^Ombra Visemes=(.*)", &waiter);
  bus.start(argv[1]);
  if (!bus.lastError().empty()) {
    std::fprintf(stderr, "viseme_latency: %s\n", bus.lastError().c_str());
    return 1;
  }
  if (!waiter.waitForKavel(std::chrono::seconds(20))) {
    std::fprintf(stderr, "viseme_latency: Kavel did not join %s\n", argv[1]);
    return 1;
  }
  std::vector<double> micros;
  for (long i = 1; i <= count; ++i) {
    // Kavel may announce its subscription just after its handshake: until then nothing matches.
    auto sent = Clock::now();
    while (bus.SendMsg("Tevra Phonemes=b o Z u R") == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sent = Clock::now();
    }
    Clock::time_point arrived;
    if (!waiter.waitFor(i, &arrived)) {
      std::fprintf(stderr, "viseme_latency: viseme %ld did not come back\n", i);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(arrived - sent).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
  }
  std::printf(
      "phoneme -> viseme at the sender, %ld messages: p50 %.0f us, p99 %.0f us, max %.0f us\n",
      count, percentile(micros, 0.5), percentile(micros, 0.99),
      *std::max_element(micros.begin(), micros.end()));
  bus.stop();
  return 0;
}
