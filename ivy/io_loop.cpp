// The I/O thread: one poll loop over the wake-up descriptor, the hello socket, the listener and
// every connection. It reads and parses frames, answers pings, turns messages into delivery
// events (handed to the queue once per pass), writes what senders left in outboxes, applies the
// queue's push-back, and on a Die or stop() leaves the bus.
//
// The sockets are lent to the delivery thread whenever it has no callback to run (it runs the
// same passes, servePass(true), and delivers what it read itself); this thread takes them back
// once a callback has run for kLendTime, and always for the end of the run (handOver_, whose
// transitions bus.h lists). While it does not hold them it sleeps on its doorbell.
//
// Thread ownership: everything a connection marks "I/O thread only", the connection list's
// changes, pending_, paused_, dieRequested_ and acceptPausedUntil_ belong to the thread that
// holds the sockets (the capability handOver_, which clang checks). It takes a connection's mutex
// only for the fields senders share; this thread never runs a message callback, and the die hook is
// the one user code it calls, after it has left the bus.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bus.h"
#include "socket_io.h"

using ivy::DeliveryEvent;
using ivy::frame;
using ivy::kLingerTime;
using ivy::MessageType;
using ivy::type;

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// While delivery is held back, a peer is read in small steps up to this much, only to see a Die:
// what is read then is parsed later, on top of what the queue holds.
constexpr size_t kHeldReadChunk = 16 * 1024;
constexpr size_t kMaxHeldBytes = 64 * 1024;
constexpr int kMaxHellosPerWake = 32;
// How long the listener is left alone after the process ran out of descriptors: the connection
// waiting in its backlog keeps it readable, and asking again at once would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);
// How long stop() and a Die wait for peers to take what was sent to them before.
constexpr auto kFlushOnLeaveTime = std::chrono::milliseconds(1000);

// Connecting, or connected but not yet identified: it holds a connection slot on trust.
bool awaitingHandshake(const ivy::PeerConnection& c) {
  return !c.identified && (c.stage == ivy::PeerConnection::Stage::kConnecting ||
                           c.stage == ivy::PeerConnection::Stage::kOpen);
}

}  // namespace

void Ivy::Impl::ioLoop() {
  ioThreadId_ = std::this_thread::get_id();
  ivy::nameThisThread("ivy-io");
  handOver_.beginRun();
  queue_.nudge();  // an idle delivery thread asks for the sockets
  for (;;) {
    bool running = handOver_.ioTake();
    if (running && servePass(false)) {
      queue_.push(pending_);
      if (!dieRequested_) {
        // The delivery thread has no callback to run: the sockets are lent to it, so that the
        // next message wakes the thread that will run its callback, and no other.
        handOver_.ioPassEnded(queue_.hasEvents());
        continue;
      }
    }
    break;
  }
  bool died = dieRequested_;
  leaveBus();
  handOver_.endRun();
  if (died) runDieHook();
  // Linux gives this id to a thread made after this one ends: from now on no thread may pass
  // for this one.
  ioThreadId_ = std::thread::id();
}

bool Ivy::Impl::servePass(bool byDelivery) {
  Clock::time_point now = Clock::now();
  ivy::Poller& fds = poller_;
  fds.clear();
  // Owners, not pointers: closing one connection can close another (a duplicate's claimant),
  // and removeClosed() must not free one this pass still reads.
  std::vector<ConnectionPtr> polled;
  fds.add(wakeUp_.pollHandle(), true, false);
  fds.add(helloFd_, true, false);
  bool accepting = ownConnections().size() < connectionLimit_ && now >= acceptPausedUntil_;
  fds.add(listenFd_, accepting, false);
  // The queue's push-back: while it is full the peers that fill it are not read (heldBack()),
  // so TCP holds them back.
  paused_ = false;
  if (queue_.full()) {
    queue_.setProducerWaiting();
    paused_ = queue_.full();
  }
  if (memory_.held.load(std::memory_order_relaxed) > ivy::kMaxHeldBytesPerBus) dropLargestHolder();
  for (const ConnectionPtr& c : ownConnections()) {
    if (c->failedFlag.load(std::memory_order_acquire)) {
      std::string why;
      {
        ivy::MutexLock guard(c->mutex);
        why = c->failure;
      }
      closeConnection(*c, why.c_str());
      continue;
    }
    if (c->stage == PeerConnection::Stage::kClosed) continue;
    bool read = false;
    bool write = false;
    if (c->stage == PeerConnection::Stage::kConnecting) {
      write = true;
    } else {
      bool discarding = c->stage == PeerConnection::Stage::kClosing;
      // While held back, a peer is still read up to one line's worth, so that a Die is seen.
      read = !heldBack(*c) || discarding || c->decoder.buffered() < kMaxHeldBytes;
      // Frames gathered during this pass, or since a sender woke us, go out now; only what
      // the socket does not take waits for writability.
      if (c->wantsWrite.load(std::memory_order_acquire)) onWritable(*c);
      write = c->wantsWrite.load(std::memory_order_acquire);
    }
    fds.add(c->fd, read, write);
    polled.push_back(c);
  }
  removeClosed();
  // Disconnections found just above are delivered before the wait.
  if (byDelivery) {
    if (!pending_.empty()) return true;
  } else {
    queue_.push(pending_);
  }
  if (!fds.wait(pollTimeout(now))) {
    trace("poll failed: %s", ivy::lastSocketError().c_str());
    return false;
  }
  if (stopRequested_.load()) return true;
  if (fds.any(0)) wakeUp_.drain();
  if (fds.any(1)) readHellos();
  if (fds.any(2)) acceptAll();
  for (size_t i = 0; i < polled.size() && !stopRequested_.load(); ++i) {
    PeerConnection& c = *polled[i];
    size_t at = i + 3;
    if (c.stage == PeerConnection::Stage::kClosed) continue;
    if (!fds.any(at)) {
      if (!heldBack(c) && c.unparsed) parseFrames(c);  // what was read while held back
      continue;
    }
    if (c.stage == PeerConnection::Stage::kConnecting) {
      onConnectDone(c);
      continue;
    }
    if (fds.writable(at)) onWritable(c);
    if (fds.readable(at)) readFrom(c);
  }
  for (const ConnectionPtr& c : polled)
    if (c->endOfStream) closeConnection(*c, "closed the connection");
  if (dieRequested_) return true;
  // Lingering connections whose time is up.
  now = Clock::now();
  for (const ConnectionPtr& c : ownConnections()) {
    bool lingering =
        c->stage == PeerConnection::Stage::kRetired || c->stage == PeerConnection::Stage::kClosing;
    if (lingering && now >= c->deadline) closeConnection(*c, "linger time over");
    if (!c->twin.expired() && now >= c->twinDeadline)
      closeConnection(*c, "names the listener of another connected agent");
    if (awaitingHandshake(*c) && now >= c->handshakeDeadline)
      closeConnection(*c, c->stage == PeerConnection::Stage::kConnecting
                              ? "did not answer the connection in time"
                              : "did not identify itself in time");
  }
  removeClosed();
  retryDeferredHellos();
  repeatHelloWhileAlone(now);
  return true;
}

int Ivy::Impl::pollTimeout(Clock::time_point now) {
  Clock::time_point earliest = Clock::time_point::max();
  if (acceptPausedUntil_ > now) earliest = acceptPausedUntil_;
  for (const ConnectionPtr& c : ownConnections()) {
    if (c->stage == PeerConnection::Stage::kRetired || c->stage == PeerConnection::Stage::kClosing)
      earliest = std::min(earliest, c->deadline);
    else if (awaitingHandshake(*c))
      earliest = std::min(earliest, c->handshakeDeadline);
    if (!c->twin.expired()) earliest = std::min(earliest, c->twinDeadline);
  }
  if (ownConnections().empty()) earliest = std::min(earliest, nextHello_);
  if (earliest == Clock::time_point::max()) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now).count() + 1;
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
}

void Ivy::Impl::repeatHelloWhileAlone(Clock::time_point now) {
  if (!ownConnections().empty()) {
    helloInterval_ = ivy::kFirstHelloRepeat;
    nextHello_ = now + helloInterval_;
    return;
  }
  if (now < nextHello_) return;
  std::string error;
  if (!ivy::sendHello(bus_, ivy::formatHello(listenPort_, agentId_, appName_), error))
    trace("cannot send the hello again: %s", error.c_str());
  helloInterval_ = std::min<Clock::duration>(helloInterval_ * 2, ivy::kMaxHelloRepeat);
  nextHello_ = now + helloInterval_;
}

void Ivy::Impl::leaveBus() {
  std::string bye = frame(MessageType::kBye, 0, {});
  ivy::Poller& unflushed = poller_;
  unflushed.clear();
  for (const ConnectionPtr& c : ownConnections()) {
    ivy::MutexLock guard(c->mutex);
    bool queuedNow = false;
    if (c->live) c->writeLocked(bye, queuedNow);
    c->live = false;
    c->reportedAs.reset();
    if (c->writable && !c->drainedLocked()) unflushed.add(c->fd, false, true);
  }
  // What was sent before leaving should arrive: give peers that read a moment to take it.
  Clock::time_point giveUp = Clock::now() + kFlushOnLeaveTime;
  while (unflushed.size() > 0 && Clock::now() < giveUp) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
    if (!unflushed.wait(static_cast<int>(left.count()) + 1)) break;
    bool any = false;
    for (size_t i = 0; i < unflushed.size(); ++i) any = any || unflushed.any(i);
    if (!any) break;
    for (const ConnectionPtr& c : ownConnections()) {
      if (!c->flush()) {
        ivy::MutexLock guard(c->mutex);
        c->writable = false;
      }
    }
    unflushed.clear();
    for (const ConnectionPtr& c : ownConnections()) {
      ivy::MutexLock guard(c->mutex);
      if (c->writable && !c->drainedLocked()) unflushed.add(c->fd, false, true);
    }
  }
  {
    ivy::ExclusiveLock lock(connectionsMutex_);
    connections_.clear();
  }
  pending_.clear();
  closeSockets();
  trace("left the bus");
}

void Ivy::Impl::readHellos() {
  char datagram[ivy::kMaxHelloBytes + 1];
  for (int i = 0; i < kMaxHellosPerWake; ++i) {
    uint32_t sourceIp = 0;
    ivy::IoResult got = ivy::receiveDatagram(helloFd_, datagram, sizeof datagram, sourceIp);
    if (got < 0) return;
    ivy::Hello hello;
    std::string_view text(datagram, static_cast<size_t>(got));
    ivy::HelloStatus status = ivy::parseHello(text, hello);
    if (status == ivy::HelloStatus::kOk)
      onHello(sourceIp, hello);
    else
      trace("hello from %s refused: %s", ivy::dottedIp(sourceIp).c_str(),
            status == ivy::HelloStatus::kOtherVersion ? "another protocol version" : "malformed");
  }
}

void Ivy::Impl::onHello(uint32_t sourceIp, const ivy::Hello& hello) {
  if (hello.agentId == agentId_) return;  // our own
  for (const ConnectionPtr& c : ownConnections()) {
    if (c->stage == PeerConnection::Stage::kClosed || c->stage == PeerConnection::Stage::kRetired)
      continue;
    bool sameAgent = !hello.agentId.empty() && c->agentId == hello.agentId;
    // Only a connection we opened proves which listener it reached; an accepted one only says.
    // One being opened counts too, so that a flood of hellos naming one port costs one.
    bool sameListener = c->outgoing && c->remoteIp == sourceIp && c->connectedPort == hello.port;
    if (sameAgent || sameListener) return;  // already connected to it
  }
  if (ownConnections().size() >= connectionLimit_) {
    trace("hello from %s deferred: %zu connections already", ivy::dottedIp(sourceIp).c_str(),
          ownConnections().size());
    return deferHello(sourceIp, hello);
  }
  bool noDescriptor = false;
  ivy::Socket fd = ivy::startConnect(sourceIp, hello.port, noDescriptor);
  if (fd == ivy::kNoSocket) {
    trace("cannot connect to %s:%d: %s", ivy::dottedIp(sourceIp).c_str(), hello.port,
          ivy::lastSocketError().c_str());
    if (noDescriptor) deferHello(sourceIp, hello);
    return;
  }
  auto c = std::make_shared<PeerConnection>(fd, true, sourceIp, memory_);
  c->agentId = hello.agentId;
  c->connectedPort = hello.port;
  addConnection(c);
}

void Ivy::Impl::deferHello(uint32_t sourceIp, const ivy::Hello& hello) {
  // The newcomer sent its hello once: dropped, it would never be reached. Kept instead (the
  // newest few, one per listener) until a slot is free.
  std::erase_if(deferredHellos_, [&](const DeferredHello& d) {
    return d.sourceIp == sourceIp && d.hello.port == hello.port;
  });
  if (deferredHellos_.size() >= ivy::kMaxDeferredHellos) deferredHellos_.pop_front();
  deferredHellos_.push_back(DeferredHello{sourceIp, hello});
}

void Ivy::Impl::retryDeferredHellos() {
  // Each is tried once per call: one that is deferred again waits for the next.
  for (size_t n = deferredHellos_.size();
       n > 0 && !deferredHellos_.empty() && ownConnections().size() < connectionLimit_; --n) {
    DeferredHello next = std::move(deferredHellos_.front());
    deferredHellos_.pop_front();
    onHello(next.sourceIp, next.hello);
  }
}

void Ivy::Impl::acceptAll() {
  while (ownConnections().size() < connectionLimit_) {
    uint32_t peerIp = 0;
    bool outOfMemory = false;
    ivy::Socket fd = ivy::acceptConnection(listenFd_, peerIp, outOfMemory);
    if (fd == ivy::kNoSocket) {
      if (outOfMemory) {
        trace("cannot accept a connection: %s; trying again shortly",
              ivy::lastSocketError().c_str());
        acceptPausedUntil_ = Clock::now() + kAcceptPause;
      }
      return;
    }
    auto c = std::make_shared<PeerConnection>(fd, false, peerIp, memory_);
    ivy::tuneConnection(fd);
    c->localIp = ivy::localAddress(fd);
    addConnection(c);
    sendHandshake(*c);
  }
}

void Ivy::Impl::onConnectDone(PeerConnection& c) {
  int error = ivy::connectResult(c.fd);
  if (error != 0) {
    trace("cannot connect to %s: %s", c.host.c_str(), ivy::socketErrorText(error).c_str());
    c.stage = PeerConnection::Stage::kClosed;
    return;
  }
  ivy::tuneConnection(c.fd);
  c.localIp = ivy::localAddress(c.fd);
  c.stage = PeerConnection::Stage::kOpen;
  sendHandshake(c);
}

void Ivy::Impl::sendHandshake(PeerConnection& c) {
  ivy::MutexLock lock(bindingsMutex_);
  std::string frames = frame(MessageType::kStartRegexp, listenPort_, appName_);
  for (const auto& [id, binding] : bindings_)
    ivy::appendFrame(frames, type(MessageType::kAddRegexp), id, binding.source);
  ivy::appendFrame(frames, type(MessageType::kEndRegexp), 0, {});
  ivy::MutexLock guard(c.mutex);
  c.writable = c.live = true;
  writeLocked(c, frames);
}

void Ivy::Impl::onWritable(PeerConnection& c) {
  c.flush();
  ivy::MutexLock guard(c.mutex);
  if (!c.live) shutWriteWhenFlushed(c);
}

void Ivy::Impl::shutWriteWhenFlushed(PeerConnection& c) {
  // Requires c.mutex. A lingering connection's last bytes are out: say so with a FIN.
  if (c.writeShut || !c.drainedLocked()) return;
  ivy::shutWrite(c.fd);
  c.writeShut = true;
  c.writable = false;
}

void Ivy::Impl::readFrom(PeerConnection& c) {
  bool held = heldBack(c);
  size_t chunk = held ? kHeldReadChunk : kReadChunk;
  char* tail = c.decoder.writableTail(chunk);
  ivy::IoResult got = ivy::receiveSome(c.fd, tail, chunk);
  if (got == -1) return;
  if (got == 0) {
    // Closed only once every connection of this pass has been read: when a duplicate is closed
    // by the peer, the identification on the connection it keeps arrived before this end, and
    // must be seen first so that the peer is not reported gone and back.
    c.endOfStream = true;
    return;
  }
  if (got < 0) return closeConnection(c, "connection failed");
  if (c.stage == PeerConnection::Stage::kClosing) return;  // input discarded until its end
  c.decoder.commit(static_cast<size_t>(got));
  if (held) {
    // Delivery is held back: the frames wait, but a Die among them ends the agent now.
    c.unparsed = true;
    if (holdsDie(c)) onDie();
    return;
  }
  parseFrames(c);
}

bool Ivy::Impl::holdsDie(PeerConnection& c) {
  std::string_view bytes = c.decoder.unread();
  while (c.dieScanned < bytes.size()) {
    size_t end = bytes.find('\n', c.dieScanned);
    if (end == std::string_view::npos) return false;
    ivy::Frame f;
    std::string_view line = bytes.substr(c.dieScanned, end - c.dieScanned);
    c.dieScanned = end + 1;
    if (!ivy::parseLine(line, f)) {
      c.dieScanned = std::string_view::npos;  // nothing after a malformed line counts
      return false;
    }
    if (f.type == type(MessageType::kDie)) return true;
  }
  return false;
}

void Ivy::Impl::parseFrames(PeerConnection& c) {
  c.unparsed = false;
  c.dieScanned = 0;
  ivy::Frame f;
  while ((c.stage == PeerConnection::Stage::kOpen || c.stage == PeerConnection::Stage::kRetired) &&
         !dieRequested_) {
    switch (c.decoder.next(f)) {
      case ivy::DecodeStatus::kFrame:
        onFrame(c, f);
        break;
      case ivy::DecodeStatus::kNeedMore:
        return;
      case ivy::DecodeStatus::kMalformed:
        return protocolError(c, "Malformed message: a line must start with '<type> <id>\\x02'");
      case ivy::DecodeStatus::kTooLong:
        return protocolError(c, "Message too long: a line may hold at most " +
                                    std::to_string(ivy::kMaxLineBytes) + " bytes");
    }
  }
}

void Ivy::Impl::onFrame(PeerConnection& c, const ivy::Frame& f) {
  bool open = c.stage == PeerConnection::Stage::kOpen;
  switch (static_cast<MessageType>(f.type)) {
    case MessageType::kBye:
      return closeConnection(c, "said Bye");
    case MessageType::kAddRegexp:
      if (open) onExpression(c, f.id, f.body);
      return;
    case MessageType::kMsg:
    case MessageType::kDirectMsg: {
      DeliveryEvent event;
      event.kind = f.type == type(MessageType::kMsg) ? DeliveryEvent::Kind::kMessage
                                                     : DeliveryEvent::Kind::kDirect;
      event.generation = runGeneration_;
      event.id = f.id;
      event.peer = c.identity;
      event.body.assign(f.body);
      if (event.kind == DeliveryEvent::Kind::kMessage) return onMessage(c, std::move(event));
      ivy::DeliveryQueue::charge(event, c.queued);
      pending_.push_back(std::move(event));
      return;
    }
    case MessageType::kError:
      trace("%s sent an Error %d: %.*s", c.identity->name().c_str(), f.id,
            static_cast<int>(std::min<size_t>(f.body.size(), 200)), f.body.data());
      return;
    case MessageType::kDelRegexp:
      if (open) {
        ivy::MutexLock guard(c.mutex);
        size_t freed = 0;
        std::erase_if(c.expressions, [&](const ivy::PeerExpression& e) {
          if (e.id == f.id) freed += e.expression->heldBytes();
          return e.id == f.id;
        });
        c.addCompiledLocked(-static_cast<ptrdiff_t>(freed));
      }
      return;
    case MessageType::kEndRegexp:
      if (open) onEndRegexp(c);
      return;
    case MessageType::kStartRegexp:
      if (open) onIdentification(c, f.id, f.body);
      return;
    case MessageType::kDie:
      // Also over a duplicate being closed: the peer may have chosen it before it knew.
      return onDie();
    case MessageType::kPing: {
      // A duplicate being closed can no longer be written; the kept connection answers for it.
      std::shared_ptr<PeerConnection> kept = c.replacement.lock();
      PeerConnection& answering = kept ? *kept : c;
      ivy::MutexLock guard(answering.mutex);
      if (answering.writable) writeLocked(answering, frame(MessageType::kPong, f.id, {}));
      return;
    }
    case MessageType::kPong:
      return onPong(f.id);
  }
  // Another type: ignored, the connection stays.
}

void Ivy::Impl::onPong(int id) {
  {
    ivy::MutexLock lock(pingMutex_);
    auto found = pings_.find(id);
    if (found == pings_.end()) return;
    found->second.answered = Clock::now();
    found->second.done = true;
  }
  pingAnswered_.notify_all();
}

void Ivy::Impl::onDie() {
  // Ends the pass: readFrom() stops at stopRequested_ and the loop calls die() once every
  // connection of the pass has been left alone.
  trace("asked to die");
  dieRequested_ = true;
  stopRequested_ = true;
  handOver_.requestEnd();
}

void Ivy::Impl::runDieHook() {
  std::function<void()> hook;
  {
    ivy::MutexLock lock(hooksMutex_);
    hook = dieHook_;
  }
  if (hook) {
    inDieHook_ = true;
    hook();
    inDieHook_ = false;
    return;
  }
  // No hook: the process ends here, on this thread, while the program's threads may still run.
  // std::exit would run static destructors under them; _exit runs none. Bye has gone out and
  // the sockets are closed; what the program has written to stdio is flushed first.
  std::fflush(nullptr);
  _exit(0);
}

void Ivy::Impl::protocolError(PeerConnection& c, const std::string& text) {
  trace("%s: %s; closing", c.host.c_str(), text.c_str());
  reportGone(c);
  c.stage = PeerConnection::Stage::kClosing;
  c.deadline = Clock::now() + kLingerTime;
  ivy::MutexLock guard(c.mutex);
  c.live = false;
  writeLocked(c, frame(MessageType::kError, 0, text));
  shutWriteWhenFlushed(c);
}
