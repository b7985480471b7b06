#include "peer_connection.h"

#include "socket_io.h"

namespace ivy {

PeerConnection::PeerConnection(Socket fd, bool outgoing, uint32_t remoteIp, BusMemory& memory)
    : fd(fd),
      outgoing(outgoing),
      remoteIp(remoteIp),
      host(dottedIp(remoteIp)),
      stage(outgoing ? Stage::kConnecting : Stage::kOpen),
      handshakeDeadline(Clock::now() + kHandshakeTime),
      identity(std::make_shared<PeerIdentity>(std::string(), host, 0)),
      memory_(memory) {}

PeerConnection::~PeerConnection() {
  memory_.held.fetch_sub(reported_, std::memory_order_relaxed);
  closeQuietly(fd);
}

void PeerConnection::countHeld(ptrdiff_t delta) {
  // The bus's count is shared by every sender and the I/O thread: it follows this connection's
  // own in steps of kHeldGrain, so that a message costs no write to a contended cache line.
  size_t now = held_.load(std::memory_order_relaxed) + static_cast<size_t>(delta);
  held_.store(now, std::memory_order_relaxed);
  auto unreported = static_cast<ptrdiff_t>(now - reported_);
  if (unreported > kHeldGrain || unreported < -kHeldGrain) {
    memory_.held.fetch_add(static_cast<size_t>(unreported), std::memory_order_relaxed);
    reported_ = now;
  }
}

void PeerConnection::addCompiledLocked(ptrdiff_t delta) {
  compiledBytes += static_cast<size_t>(delta);
  countHeld(delta);
}

namespace {

constexpr int kFlushRounds = 4;  // batches per flush() before the loop serves others

}  // namespace

bool PeerConnection::writeLocked(std::string_view frames, bool& queuedNow, bool gather) {
  queuedNow = false;
  if (!writable || failed) return false;
  size_t done = 0;
  Clock::time_point now = Clock::now();
  // A text alone goes straight out, for the lowest latency; texts that follow each other
  // closely are gathered and written by the I/O thread, many per system call.
  bool burst = gather || now - lastWrite < kBurstGap;
  if (drainedLocked() && !burst) {
    lastWrite = now;
    IoResult sent = sendSome(fd, frames.data(), frames.size());
    if (sent < 0) {
      failed = true;
      failure = "the connection failed while writing";
      failedFlag.store(true, std::memory_order_release);
      return false;
    }
    done = static_cast<size_t>(sent);
    if (done == frames.size()) return true;
  }
  size_t pending = outbox.size() + inflightBytes;
  if (pending + (frames.size() - done) > kMaxOutboxBytes) {
    // Never cut a frame: the peer is dropped whole, with what it has not read yet.
    failed = true;
    failure = "the peer does not read: more than " + std::to_string(kMaxOutboxBytes >> 20) +
              " MiB wait for it";
    failedFlag.store(true, std::memory_order_release);
    return false;
  }
  queuedNow = outbox.empty() && !wantsWrite.load(std::memory_order_relaxed);
  outbox.append(frames.substr(done));
  countHeld(static_cast<ptrdiff_t>(frames.size() - done));
  wantsWrite.store(true, std::memory_order_release);
  return true;
}

bool PeerConnection::flush() {
  for (int round = 0; round < kFlushRounds; ++round) {
    if (inflightSent == inflight.size()) {
      MutexLock guard(mutex);
      inflight.clear();
      inflightSent = 0;
      inflightBytes = 0;
      if (outbox.empty() || !writable) {
        wantsWrite.store(!outbox.empty() && writable, std::memory_order_release);
        // Give back the memory a burst took.
        if (inflight.capacity() > (size_t{1} << 20)) std::string().swap(inflight);
        if (outbox.empty() && outbox.capacity() > (size_t{1} << 20)) std::string().swap(outbox);
        return !failed;
      }
      inflight.swap(outbox);
      inflightBytes = inflight.size();
      lastWrite = Clock::now();
    }
    IoResult sent = sendSome(fd, inflight.data() + inflightSent, inflight.size() - inflightSent);
    MutexLock guard(mutex);
    if (sent < 0) {
      failed = true;
      failure = "the connection failed while writing";
      failedFlag.store(true, std::memory_order_release);
      return false;
    }
    inflightSent += static_cast<size_t>(sent);
    inflightBytes = inflight.size() - inflightSent;
    countHeld(-static_cast<ptrdiff_t>(sent));
    if (inflightBytes > 0) return true;  // the socket is full: wait until it is writable
  }
  return true;  // more waits; the next pass goes on
}

}  // namespace ivy
