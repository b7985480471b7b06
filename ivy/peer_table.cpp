// The connections as a table of peers: adding one, its identification, the rule that keeps one
// connection per pair of agents, closing, and the connected/disconnected reports.
//
// The duplicate rule: two agents that hear each other's hello at once connect to each other
// twice. Both ends keep the connection opened by the agent whose address and listening port
// compare lower (onIdentification); the other is retired, drained, then closed. An accepted
// connection that only claims to be an agent we already reach over our own connection is
// suspended until that agent closes ours (promoteTwinOf), since any program may name another
// agent's port.
//
// Thread ownership: the I/O thread alone changes the table and a connection's stage. It changes
// connections_ under the exclusive connectionsMutex_, and moves expressions or the report from
// one connection to another under the exclusive lock and both connections' mutexes, so that no
// send ever sees the same agent's expressions on two connections.
#include <algorithm>

#include "bus.h"
#include "expression.h"

using ivy::DeliveryEvent;
using ivy::kLingerTime;
using ivy::PeerIdentity;

void Ivy::Impl::addConnection(const ConnectionPtr& c) {
  ivy::ExclusiveLock lock(connectionsMutex_);
  connections_.push_back(c);
}

void Ivy::Impl::onIdentification(PeerConnection& c, int port, std::string_view name) {
  if (c.identified) return;
  if (c.remoteIp == c.localIp && port == listenPort_) {
    // A short-form hello carries no agent-id, so one naming our own listener made us connect to
    // ourselves.
    return closeConnection(c, "is this agent itself");
  }
  c.identified = true;
  c.remotePort = port;
  c.identity = std::make_shared<PeerIdentity>(std::string(name), c.host, port);
  // Two agents that hear each other's hello at once connect to each other twice. Both ends keep
  // the connection opened by the agent whose address and listening port compare lower; this is
  // decided now, before any expression of the second connection is known, so no text is ever
  // routed over both.
  for (const ConnectionPtr& other : ownConnections()) {
    if (other.get() == &c || other->stage != PeerConnection::Stage::kOpen || !other->identified ||
        other->remoteIp != c.remoteIp || other->remotePort != port)
      continue;
    bool weAreLower = std::make_pair(c.localIp, listenPort_) < std::make_pair(c.remoteIp, port);
    PeerConnection* winner = other.get();  // same direction twice: the older one stays
    if (c.outgoing != other->outgoing) winner = (c.outgoing == weAreLower) ? &c : other.get();
    PeerConnection& loser = winner == &c ? *other : c;
    if (!winner->outgoing && loser.outgoing) {
      // The port of an accepted connection is only its word, while the one we opened reached
      // that listener: any program may name another agent's port. The agent itself, if it is
      // one that keeps a single connection, closes ours soon; until it does, ours stays.
      return suspend(*winner, loser);
    }
    for (const ConnectionPtr& kept : ownConnections())
      if (kept.get() == winner) loser.replacement = kept;
    retire(loser, *winner);
    return;
  }
}

void Ivy::Impl::retire(PeerConnection& loser, PeerConnection& winner) {
  trace("%s:%d is connected twice; closing the duplicate", loser.host.c_str(), loser.remotePort);
  loser.stage = PeerConnection::Stage::kRetired;
  loser.deadline = Clock::now() + kLingerTime;
  // Senders hold the shared lock for a whole send: under the exclusive one, no send sees the
  // loser's expressions on both connections.
  ivy::ExclusiveLock exclusive(connectionsMutex_);
  ivy::PairLock both(loser.mutex, winner.mutex);
  loser.live = false;
  // The winner is the newer one here only when its own expressions have not arrived yet: it
  // takes the loser's, which are the same agent's, so no text is missed meanwhile.
  if (winner.expressions.empty()) {
    winner.expressions = std::move(loser.expressions);
    winner.addCompiledLocked(static_cast<ptrdiff_t>(loser.compiledBytes));
  }
  loser.expressions.clear();
  loser.addCompiledLocked(-static_cast<ptrdiff_t>(loser.compiledBytes));
  if (loser.reportsPeer) {
    winner.reportsPeer = true;
    winner.reportedAs = loser.reportedAs;
    loser.reportsPeer = false;
    loser.reportedAs.reset();
  }
  shutWriteWhenFlushed(loser);
}

void Ivy::Impl::suspend(PeerConnection& claimant, PeerConnection& verified) {
  // Two accepted connections naming one listener: at most one is the agent's own, and when the
  // agent closes ours nothing tells which. Neither is believed, none waits in line behind the
  // other: both go, and once the agent closes ours, a connection made to its listener again
  // reaches it for certain (see closeConnection()).
  bool contested = verified.contested;
  for (const ConnectionPtr& other : ownConnections())
    if (other.get() != &claimant && other->twin.lock().get() == &verified) contested = true;
  if (contested) {
    verified.contested = true;
    for (const ConnectionPtr& other : ownConnections()) {
      if (other.get() == &claimant || other->twin.lock().get() != &verified) continue;
      other->twin.reset();
      closeConnection(*other, "names a listener that another connection names too");
    }
    return closeConnection(claimant, "names a listener that another connection names too");
  }
  trace("%s:%d is named by an accepted connection too; it must close ours to be believed",
        verified.host.c_str(), verified.remotePort);
  claimant.twin = std::weak_ptr<PeerConnection>();
  for (const ConnectionPtr& kept : ownConnections())
    if (kept.get() == &verified) claimant.twin = kept;
  claimant.twinDeadline = Clock::now() + ivy::kHandshakeTime;
  // The same agent's expressions, so that no text is missed before its own arrive. Only this
  // thread changes expressions, so they are read here without the lock.
  std::vector<ivy::PeerExpression> copies;
  for (const ivy::PeerExpression& e : claimant.ownExpressions()) {
    size_t offset = 0;
    std::string message;
    auto copy = ivy::Expression::compile(e.expression->source(), offset, message);
    if (copy) copies.push_back(ivy::PeerExpression{e.id, std::move(copy)});
  }
  // As in retire(): no send may reach the claimant's expressions and their copies both.
  ivy::ExclusiveLock exclusive(connectionsMutex_);
  ivy::PairLock both(claimant.mutex, verified.mutex);
  claimant.live = false;
  if (verified.expressions.empty()) {
    for (const ivy::PeerExpression& e : copies)
      verified.addCompiledLocked(static_cast<ptrdiff_t>(e.expression->heldBytes()));
    verified.expressions = std::move(copies);
  }
  if (claimant.reportsPeer) {
    verified.reportsPeer = true;
    verified.reportedAs = claimant.reportedAs;
    claimant.reportsPeer = false;
    claimant.reportedAs.reset();
  }
}

void Ivy::Impl::promoteTwinOf(PeerConnection& verified) {
  // The agent closed the connection we opened to it: the accepted one that named it was its
  // own, and takes over.
  Clock::time_point now = Clock::now();
  for (const ConnectionPtr& claimant : ownConnections()) {
    if (claimant->twin.lock().get() != &verified) continue;
    claimant->twin.reset();
    if (claimant->stage != PeerConnection::Stage::kOpen) continue;
    if (now >= claimant->twinDeadline) {
      closeConnection(*claimant, "names the listener of another connected agent");
      continue;
    }
    trace("%s:%d closed the duplicate; its own connection is kept", verified.host.c_str(),
          verified.remotePort);
    {
      // The claimant's expressions take over from the closing connection's within one step
      // that no send straddles.
      ivy::ExclusiveLock exclusive(connectionsMutex_);
      ivy::PairLock both(claimant->mutex, verified.mutex);
      verified.live = false;
      claimant->live = true;
      if (verified.reportsPeer) {
        claimant->reportsPeer = true;
        claimant->reportedAs = verified.reportedAs;
        verified.reportsPeer = false;
        verified.reportedAs.reset();
      }
    }
    if (claimant->endReceived && !claimant->reportsPeer) {
      claimant->endReceived = false;
      onEndRegexp(*claimant);
    }
    return;
  }
}

void Ivy::Impl::onEndRegexp(PeerConnection& c) {
  if (c.endReceived) return;
  c.endReceived = true;
  if (c.reportsPeer) return;      // already reported over a duplicate that was closed
  if (!c.twin.expired()) return;  // reported once its claim is believed
  {
    ivy::MutexLock guard(c.mutex);
    c.reportsPeer = true;
    c.reportedAs = c.identity;
    // Sent from here, not from the delivery thread, so that it goes out at once even while a
    // callback runs for seconds.
    bool groupRefused = false;
    if (!readyMessage_.empty()) routeLocked(c, readyMessage_, groupRefused);
  }
  DeliveryEvent event;
  event.kind = DeliveryEvent::Kind::kConnected;
  event.generation = runGeneration_;
  event.peer = c.identity;
  pending_.push_back(std::move(event));
  trace("%s connected from %s:%d", c.identity->name().c_str(), c.host.c_str(), c.remotePort);
}

void Ivy::Impl::reportGone(PeerConnection& c) {
  if (!c.reportsPeer) return;
  c.reportsPeer = false;
  {
    ivy::MutexLock guard(c.mutex);
    c.reportedAs.reset();
  }
  DeliveryEvent event;
  event.kind = DeliveryEvent::Kind::kDisconnected;
  event.generation = runGeneration_;
  event.peer = c.identity;
  pending_.push_back(std::move(event));
  trace("%s disconnected", c.identity->name().c_str());
}

void Ivy::Impl::closeConnection(PeerConnection& c, const char* why) {
  if (c.stage == PeerConnection::Stage::kClosed) return;
  trace("connection with %s (%s:%d): %s", c.identity->name().c_str(), c.host.c_str(), c.remotePort,
        why);
  if (c.outgoing && c.identified) promoteTwinOf(c);
  reportGone(c);
  c.stage = PeerConnection::Stage::kClosed;
  if (c.outgoing && c.contested && !stopRequested_.load()) {
    // The agent behind a contested listener is reached again through a connection of our own,
    // as if it had just sent its hello (made at the end of the pass).
    trace("reaching %s:%d again", c.host.c_str(), c.connectedPort);
    ivy::Hello again;
    again.port = c.connectedPort;
    again.agentId = c.agentId;
    deferHello(c.remoteIp, again);
  }
  ivy::MutexLock guard(c.mutex);
  c.live = c.writable = false;
}

void Ivy::Impl::dropLargestHolder() {
  // Past the bus's bound the peer that holds the most goes, never the process: a peer that does
  // not read, or one whose expressions compile large, costs itself its connection.
  PeerConnection* largest = nullptr;
  for (const ConnectionPtr& c : ownConnections())
    if (c->stage != PeerConnection::Stage::kClosed &&
        (largest == nullptr || c->heldBytes() > largest->heldBytes()))
      largest = c.get();
  if (largest == nullptr) return;
  std::string why = "holds the most of what all peers may have this agent hold (" +
                    std::to_string(largest->heldBytes() >> 20) + " MiB of at most " +
                    std::to_string(ivy::kMaxHeldBytesPerBus >> 20) + " MiB)";
  closeConnection(*largest, why.c_str());  // freed with the connection, at the end of the pass
}

void Ivy::Impl::removeClosed() {
  bool any = std::any_of(
      ownConnections().begin(), ownConnections().end(),
      [](const ConnectionPtr& c) { return c->stage == PeerConnection::Stage::kClosed; });
  if (!any) return;
  ivy::ExclusiveLock lock(connectionsMutex_);
  std::erase_if(connections_,
                [](const ConnectionPtr& c) { return c->stage == PeerConnection::Stage::kClosed; });
}
