// One TCP connection to a peer. The I/O thread owns the socket's reading side and the
// connection's life; the writing side and the peer's expressions are shared with every thread
// that sends, under the connection's mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "delivery_queue.h"
#include "expression.h"
#include "frame_codec.h"
#include "socket_io.h"
#include "thread_annotations.h"

namespace ivy {

// Bytes that may wait for a peer that does not read: far above any push-back a busy peer of this
// library can cause (its own queue is 64 MiB), and past it the peer is dropped.
inline constexpr size_t kMaxOutboxBytes = size_t{96} << 20;
// What all peers together may have us hold, their waiting bytes and compiled expressions: past
// it the peer holding the most is dropped. Far below what a machine can give, so that no set of
// peers can make the process grow without bound; far above what ordinary peers take.
inline constexpr size_t kMaxHeldBytesPerBus = size_t{160} << 20;
// The compiled form of one peer's expressions (their code and JIT code): a short text can
// compile to a thousand times its size.
inline constexpr size_t kMaxCompiledBytesPerPeer = size_t{16} << 20;
inline constexpr size_t kMaxExpressionsPerPeer = 1000;
// The expression text one peer may have us hold at once, all its expressions together: each is
// compiled and kept, so the count alone would let one peer pin gigabytes.
inline constexpr size_t kMaxExpressionBytesPerPeer = size_t{1} << 20;
// Matches of one text against one peer's expressions that may stop at a match limit; past them
// its other expressions are not tried on that text. Each such match costs milliseconds, and
// they run in the sender's thread under the connection's lock. Matches that stop short of the
// limit are bounded by their time (kMatchTimePerText).
inline constexpr int kMaxLimitHitsPerText = 2;

// The bytes every connection of one bus holds (see kMaxHeldBytesPerBus), to within 64 KiB per
// connection.
struct BusMemory {
  std::atomic<size_t> held{0};
};
// How long a connection may take to connect and identify itself (its 6) before it is dropped:
// one that says nothing would otherwise hold one of the connection slots for ever.
inline constexpr std::chrono::seconds kHandshakeTime{5};
// Frames sent within this time of the previous write to a peer are gathered in its outbox.
inline constexpr std::chrono::microseconds kBurstGap{20};

struct PeerExpression {
  int id;
  std::unique_ptr<Expression> expression;
  bool limitReported = false;  // the peer has had its one Error about a match cut short
};

class PeerConnection {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Stage {
    kConnecting,  // our non-blocking connect is in progress
    kOpen,        // handshake sent; normal traffic
    kRetired,     // a duplicate of another connection to the same agent: drained, then closed
    kClosing,     // after a protocol error: flushed, then closed, input discarded
    kClosed,      // done; removed from the loop at the end of its pass
  };

  // `memory` is the bus's count, which must outlive the connection.
  PeerConnection(Socket fd, bool outgoing, uint32_t remoteIp, BusMemory& memory);
  ~PeerConnection();

  // Writes one or more whole frames, or queues what the socket does not take now. Requires
  // `mutex`. Returns false when the connection cannot take them (closed, failed, or past
  // kMaxOutboxBytes, which marks it failed); `queuedNow` tells that the outbox went from empty
  // to non-empty, so the I/O thread must be woken to write it. `gather` asks to queue even a
  // lone frame: the sender knows more texts follow at once.
  bool writeLocked(std::string_view frames, bool& queuedNow, bool gather = false) REQUIRES(mutex);
  // I/O thread only, without `mutex`: writes what waits, the system call outside the lock so
  // that senders are never held behind it. False on a failed connection.
  bool flush() EXCLUDES(mutex);
  // Nothing waits to be written. Requires `mutex`.
  bool drainedLocked() const REQUIRES(mutex) { return outbox.empty() && inflightBytes == 0; }
  // The compiled size of its expressions changed by `delta` bytes.
  void addCompiledLocked(ptrdiff_t delta) REQUIRES(mutex);
  // What it holds now: bytes waiting to be written and compiled expressions. Any thread.
  size_t heldBytes() const { return held_.load(std::memory_order_relaxed); }

  // Set at creation.
  const Socket fd;
  const bool outgoing;
  const uint32_t remoteIp;
  const std::string host;

  // I/O thread only.
  Stage stage;
  uint32_t localIp = 0;
  int remotePort = 0;        // from the peer's identification
  int connectedPort = 0;     // for outgoing connections: the listener's port we connected to
  bool identified = false;   // its identification (6) has arrived
  bool endReceived = false;  // its EndRegexp (5) has arrived
  bool reportsPeer = false;  // this connection carries the agent's connected/disconnected reports
  bool writeShut = false;
  bool endOfStream = false;      // the peer closed; acted on at the end of the poll pass
  std::string agentId;           // from the hello we connected on; empty for accepted connections
  Clock::time_point deadline{};  // for kRetired and kClosing: when to close regardless
  Clock::time_point handshakeDeadline;  // until identified: when to drop it
  FrameDecoder decoder;
  bool unparsed = false;  // bytes read while delivery was held back wait in the decoder
  size_t dieScanned = 0;  // of those, the whole lines already looked at for a Die
  std::shared_ptr<PeerIdentity> identity;
  // Its messages in the delivery queue.
  std::shared_ptr<QueueShare> queued = std::make_shared<QueueShare>();
  std::weak_ptr<PeerConnection> replacement;  // for kRetired: the connection kept instead
  // For an accepted connection that names the listener of an agent we already reach over a
  // connection we opened ourselves: that connection. Its claim is only believed once the agent
  // closes that connection, as a duplicate, before twinDeadline; until then nothing is routed
  // to this one, and after that it is dropped.
  std::weak_ptr<PeerConnection> twin;
  Clock::time_point twinDeadline{};
  // For a connection we opened: two accepted connections named its listener, so neither is
  // believed; once it closes, the listener is connected to again.
  bool contested = false;

  // Watched by the I/O thread without the mutex.
  std::atomic<bool> wantsWrite{false};
  std::atomic<bool> failedFlag{false};

  // Shared with the threads that send.
  Mutex mutex;
  bool live GUARDED_BY(mutex) = false;      // subscriptions and messages go to it
  bool writable GUARDED_BY(mutex) = false;  // the socket may be written
  bool failed GUARDED_BY(mutex) = false;
  std::string failure GUARDED_BY(mutex);  // why it failed, for the verbose trace
  // Set while the program knows it as connected.
  std::shared_ptr<PeerIdentity> reportedAs GUARDED_BY(mutex);
  // Changed by the I/O thread only, under the mutex; so that thread may also read them without.
  std::vector<PeerExpression> expressions GUARDED_BY(mutex);
  const std::vector<PeerExpression>& ownExpressions() const NO_THREAD_SAFETY_ANALYSIS {
    return expressions;  // I/O thread only
  }
  // The peer has had its one Error about expressions not tried.
  bool budgetReported GUARDED_BY(mutex) = false;
  // The peer has had its one Error about its matching time.
  bool costReported GUARDED_BY(mutex) = false;
  size_t compiledBytes GUARDED_BY(mutex) = 0;  // of its expressions, together
  std::string outbox GUARDED_BY(mutex);        // frames not yet handed to the I/O thread's batch
  // Bytes of that batch not yet written; no direct write meanwhile.
  size_t inflightBytes GUARDED_BY(mutex) = 0;
  Clock::time_point lastWrite GUARDED_BY(mutex){};
  std::string scratch GUARDED_BY(mutex);  // frames being built for one send

  // I/O thread only: the batch being written.
  std::string inflight;
  size_t inflightSent = 0;

 private:
  static constexpr ptrdiff_t kHeldGrain = 64 * 1024;
  void countHeld(ptrdiff_t delta) REQUIRES(mutex);
  BusMemory& memory_;
  std::atomic<size_t> held_{0};            // written under `mutex` only
  size_t reported_ GUARDED_BY(mutex) = 0;  // of held_, the part counted in memory_
};

}  // namespace ivy
