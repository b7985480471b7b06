// The bounded hand-off between the I/O thread (producer) and the delivery thread (consumer).
// The bound is soft by at most one read's worth of frames: the I/O thread checks full() before
// each read and stops reading peers while it holds, so TCP pushes back on them instead of the
// library dropping anything.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ivy/Ivy.h"
#include "thread_annotations.h"

namespace ivy {

inline constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
inline constexpr size_t kMaxQueuedEvents = 100'000;

// What a callback sees as the peer; immutable once made, shared by every event from that peer.
class PeerIdentity final : public IvyPeer {
 public:
  PeerIdentity(std::string name, std::string host, int port)
      : name_(std::move(name)), host_(std::move(host)), port_(port) {}
  const std::string& name() const override { return name_; }
  const std::string& host() const override { return host_; }
  int port() const override { return port_; }

 private:
  std::string name_;
  std::string host_;
  int port_;
};

// What one peer has in the queue now, so that a full queue holds back only the peers that fill it.
struct QueueShare {
  std::atomic<size_t> bytes{0};
  std::atomic<size_t> events{0};
};

struct DeliveryEvent {
  enum class Kind { kConnected, kDisconnected, kMessage, kDirect };
  Kind kind = Kind::kMessage;
  uint64_t generation = 0;  // events of an earlier start() are dropped
  int id = 0;               // the local expression id, or the direct message's id
  std::shared_ptr<PeerIdentity> peer;
  std::string body;                   // Msg: the raw fields; DirectMsg: the text
  std::shared_ptr<QueueShare> share;  // the sending peer's, for messages
};

class DeliveryQueue {
 public:
  // Producer side (I/O thread). The batch is moved in whole, under one lock.
  void push(std::vector<DeliveryEvent>& batch);
  bool full() const {
    return queuedBytes_.load(std::memory_order_relaxed) >= kMaxQueuedBytes ||
           queuedEvents_.load(std::memory_order_relaxed) >= kMaxQueuedEvents;
  }
  // Counts a message event in its peer's share, from the moment it is made.
  static void charge(DeliveryEvent& event, std::shared_ptr<QueueShare> share);
  // Whether a peer with this share must wait. While the queue is full, the peers that hold at
  // least 1/64 of it wait (TCP then holds them back); the others are still read, so that their
  // pings, handshakes and few messages go on, up to twice the bound, where everyone waits.
  bool holdsBack(const QueueShare& share) const;

  // Consumer side (delivery thread): waits for events and swaps them all into `batch`.
  // Returns false once close() has been called.
  bool take(std::vector<DeliveryEvent>& batch);
  // Called by the consumer after handling each event; true when the producer had been held back
  // and the queue has drained enough that it should read again.
  bool release(const DeliveryEvent& event);
  void close();
  // Marks that the producer is holding back until release() says otherwise.
  void setProducerWaiting() { producerWaiting_.store(true, std::memory_order_release); }

 private:
  static size_t costOf(const DeliveryEvent& event) { return event.body.size() + 64; }

  Mutex mutex_;
  std::condition_variable ready_;
  std::vector<DeliveryEvent> events_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  bool consumerWaiting_ GUARDED_BY(mutex_) = false;
  std::atomic<size_t> waiting_{0};  // events_.size(), for the consumer's spin without the lock
  std::atomic<size_t> queuedBytes_{0};
  std::atomic<size_t> queuedEvents_{0};
  std::atomic<bool> producerWaiting_{false};
};

}  // namespace ivy
