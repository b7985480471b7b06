/*
 * Hands batches of events from a producer to a consumer by swapping vectors under one mutex, while
 * atomic counters track the bytes and events outstanding. push() raises the counters and take()
 * leaves them alone; release() lowers them after each event is handled, so full() still counts a
 * batch that was taken but not worked through. The body's size must therefore stay the same
 * between push() and release(), since both compute the cost from it.
 */
#include "delivery_queue.h"

#include <chrono>
#include <thread>

namespace {

// How long the consumer polls for the next events before it sleeps: a message that follows
// within this time is handed over without the cost of waking a sleeping thread.
constexpr auto kSpinTime = std::chrono::microseconds(50);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

namespace ivy {

void DeliveryQueue::push(std::vector<DeliveryEvent>& batch) {
  if (batch.empty()) return;
  size_t bytes = 0;
  for (const DeliveryEvent& event : batch) bytes += costOf(event);
  bool wake;
  {
    MutexLock lock(mutex_);
    // Counted before the consumer can take the events: a release() that came first would wrap
    // these unsigned counters below zero.
    queuedBytes_.fetch_add(bytes, std::memory_order_relaxed);
    queuedEvents_.fetch_add(batch.size(), std::memory_order_relaxed);
    if (events_.empty()) {
      events_.swap(batch);
    } else {
      for (DeliveryEvent& event : batch) events_.push_back(std::move(event));
    }
    waiting_.store(events_.size(), std::memory_order_release);
    wake = consumerWaiting_;
  }
  batch.clear();
  if (wake) ready_.notify_one();
}

bool DeliveryQueue::take(std::vector<DeliveryEvent>& batch) {
  batch.clear();
  auto giveUp = std::chrono::steady_clock::now() + kSpinTime;
  for (int turn = 1; waiting_.load(std::memory_order_acquire) == 0; ++turn) {
    relax();
    if (turn % 64 == 0 && std::chrono::steady_clock::now() > giveUp) break;
  }
  MutexLock lock(mutex_);
  while (events_.empty() && !closed_) {
    consumerWaiting_ = true;
    lock.wait(ready_);
    consumerWaiting_ = false;
  }
  // Closing wins over pending work: events still queued are left there and not handed over.
  if (closed_) return false;
  events_.swap(batch);
  waiting_.store(0, std::memory_order_relaxed);
  return true;
}

void DeliveryQueue::charge(DeliveryEvent& event, std::shared_ptr<QueueShare> share) {
  share->bytes.fetch_add(costOf(event), std::memory_order_relaxed);
  share->events.fetch_add(1, std::memory_order_relaxed);
  event.share = std::move(share);
}

bool DeliveryQueue::holdsBack(const QueueShare& share) const {
  if (!full()) return false;
  if (queuedBytes_.load(std::memory_order_relaxed) >= 2 * kMaxQueuedBytes ||
      queuedEvents_.load(std::memory_order_relaxed) >= 2 * kMaxQueuedEvents)
    return true;
  // With bounds of 64 MiB and 100,000 events, a peer waits from 1 MiB or 1,562 events of its own.
  return share.bytes.load(std::memory_order_relaxed) >= kMaxQueuedBytes / 64 ||
         share.events.load(std::memory_order_relaxed) >= kMaxQueuedEvents / 64;
}

bool DeliveryQueue::release(const DeliveryEvent& event) {
  if (event.share) {
    event.share->bytes.fetch_sub(costOf(event), std::memory_order_relaxed);
    event.share->events.fetch_sub(1, std::memory_order_relaxed);
  }
  size_t bytes = queuedBytes_.fetch_sub(costOf(event), std::memory_order_relaxed) - costOf(event);
  size_t count = queuedEvents_.fetch_sub(1, std::memory_order_relaxed) - 1;
  // Resume at half the bound, so that a full queue does not flip the producer on and off per event.
  if (!producerWaiting_.load(std::memory_order_acquire)) return false;
  if (bytes > kMaxQueuedBytes / 2 || count > kMaxQueuedEvents / 2) return false;
  // The exchange clears the flag, so one setProducerWaiting() yields at most one true and so one
  // wakeup.
  return producerWaiting_.exchange(false, std::memory_order_acq_rel);
}

void DeliveryQueue::close() {
  {
    MutexLock lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

}  // namespace ivy
