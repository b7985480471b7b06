#include "peer_connection.h"

#include "socket_io.h"

namespace ivy {

PeerConnection::PeerConnection(int fd, bool outgoing, uint32_t remoteIp)
    : fd(fd),
      outgoing(outgoing),
      remoteIp(remoteIp),
      host(dottedIp(remoteIp)),
      stage(outgoing ? Stage::kConnecting : Stage::kOpen),
      identity(std::make_shared<PeerIdentity>(std::string(), host, 0)) {}

PeerConnection::~PeerConnection() { closeQuietly(fd); }

bool PeerConnection::writeLocked(std::string_view frames, bool& queuedNow) {
  queuedNow = false;
  if (!writable || failed) return false;
  size_t done = 0;
  if (outboxEmptyLocked()) {
    ssize_t sent = sendSome(fd, frames.data(), frames.size());
    if (sent < 0) {
      failed = true;
      failure = "the connection failed while writing";
      failedFlag.store(true, std::memory_order_release);
      return false;
    }
    done = static_cast<size_t>(sent);
    if (done == frames.size()) return true;
  }
  size_t pending = outbox.size() - outboxSent;
  if (pending + (frames.size() - done) > kMaxOutboxBytes) {
    // Never cut a frame: the peer is dropped whole, with what it has not read yet.
    failed = true;
    failure = "the peer does not read: more than " + std::to_string(kMaxOutboxBytes >> 20) +
              " MiB wait for it";
    failedFlag.store(true, std::memory_order_release);
    return false;
  }
  if (outboxSent > 0 && outboxSent == outbox.size()) {
    outbox.clear();
    outboxSent = 0;
  }
  queuedNow = pending == 0;
  outbox.append(frames.substr(done));
  wantsWrite.store(true, std::memory_order_release);
  return true;
}

bool PeerConnection::flushLocked() {
  while (!outboxEmptyLocked()) {
    ssize_t sent = sendSome(fd, outbox.data() + outboxSent, outbox.size() - outboxSent);
    if (sent < 0) {
      failed = true;
      failure = "the connection failed while writing";
      failedFlag.store(true, std::memory_order_release);
      return false;
    }
    if (sent == 0) break;
    outboxSent += static_cast<size_t>(sent);
  }
  if (!outboxEmptyLocked()) {
    // Drop what has gone, now and then, so a peer that reads slowly does not grow the buffer.
    if (outboxSent > (size_t{1} << 20) && outboxSent * 2 > outbox.size()) {
      outbox.erase(0, outboxSent);
      outboxSent = 0;
    }
    return true;
  }
  outbox.clear();
  outboxSent = 0;
  // Give back the memory a burst took.
  if (outbox.capacity() > (size_t{1} << 20)) outbox.shrink_to_fit();
  wantsWrite.store(false, std::memory_order_release);
  return true;
}

}  // namespace ivy
