// Subscriptions both ways and sending. Ours (BindMsg, UnbindMsg) are announced to every live
// peer; a peer's arrive on the I/O thread (onExpression) and every text sent is matched against
// them in the sender's own thread.
//
// Thread ownership: any thread sends. A send holds connectionsMutex_ shared for its whole pass
// and each connection's mutex while it matches that peer's expressions and writes its frames;
// the expressions themselves are changed only by the I/O thread, under the same mutex. Our own
// bindings are guarded by bindingsMutex_, taken before any other lock.
#include <algorithm>
#include <optional>

#include "bus.h"
#include "expression.h"
#include "socket_io.h"

using ivy::Binding;
using ivy::frame;
using ivy::kMaxEchoedExpression;
using ivy::MessageType;
using ivy::type;

int Ivy::Impl::bindMsg(const char* regexp, IvyMessageCallback* callback, bool urgent,
                       int numberedWith) {
  if (callback == nullptr) {
    recordError("expression refused: no callback given to run for its messages");
    return -1;
  }
  std::string_view source = regexp ? regexp : "";
  if (source.find('\n') != std::string_view::npos || source.size() > ivy::kMaxBodyBytes) {
    recordError("expression refused: it holds a line feed or is longer than 1 MiB");
    return -1;
  }
  size_t offset = 0;
  std::string message;
  if (!ivy::Expression::compile(source, offset, message)) {
    recordError("Error compiling '" + std::string(source) + "', " + message + " (at offset " +
                std::to_string(offset) + ")");
    return -1;
  }
  ivy::MutexLock lock(bindingsMutex_);
  Binding binding{std::string(source), callback, urgent};
  if (numberedWith >= 0) {
    auto other = bindings_.find(numberedWith);
    if (other == bindings_.end() || other->second.urgent) {
      recordError("expression refused: binding " + std::to_string(numberedWith) +
                  " does not exist or is urgent, so its numbers cannot be shared");
      return -1;
    }
    binding.counts = other->second.counts;
  }
  int id = nextBindingId_++;
  bindings_[id] = std::move(binding);
  std::string announce = frame(MessageType::kAddRegexp, id, source);
  ivy::SharedLock connections(connectionsMutex_);
  for (const ConnectionPtr& c : connections_) {
    ivy::MutexLock guard(c->mutex);
    if (c->live) writeLocked(*c, announce);
  }
  return id;
}

bool Ivy::Impl::unbindMsg(int id) {
  {
    ivy::MutexLock lock(bindingsMutex_);
    if (bindings_.erase(id) > 0) {
      std::string announce = frame(MessageType::kDelRegexp, id, {});
      ivy::SharedLock connections(connectionsMutex_);
      for (const ConnectionPtr& c : connections_) {
        ivy::MutexLock guard(c->mutex);
        if (c->live) writeLocked(*c, announce);
      }
    }
  }
  // No call of it starts now. What runs elsewhere is waited for where the caller may wait for
  // it, so that it may free the callback on return:
  //   another thread        waits for the message and the urgent callback of that binding;
  //   a message callback    waits for its urgent callback (which never waits for a message
  //                         callback); its message callback is this one or none runs;
  //   an urgent callback    the thread that serves the sockets never waits for a message
  //   or the die hook       callback: it returns whether one of that binding runs now.
  Role caller = role();
  ivy::MutexLock delivering(deliveringMutex_);
  if (caller == Role::kServingDelivery) return true;  // no message callback, no other urgent one
  if (mustNotWaitForCallbacks(caller)) return deliveringBinding_ != id;
  delivering.wait(deliveringDone_, [&]() REQUIRES(deliveringMutex_) {
    return urgentBinding_ != id && (caller == Role::kCallback || deliveringBinding_ != id);
  });
  return true;
}

void Ivy::Impl::onMessage(PeerConnection& c, ivy::DeliveryEvent event) {
  IvyMessageCallback* urgent = nullptr;
  {
    ivy::MutexLock lock(bindingsMutex_);
    // A run ended by stop() (from a callback, before this pass is over) starts nothing more and
    // numbers nothing more.
    if (event.generation != generation_.load()) return;
    auto found = bindings_.find(event.id);
    if (found != bindings_.end() && found->second.urgent) {
      urgent = found->second.callback;
      ivy::MutexLock delivering(deliveringMutex_);
      urgentBinding_ = event.id;
    } else if (found != bindings_.end()) {
      event.number = ++found->second.counts->received;
    }
  }
  if (urgent == nullptr) {
    ivy::DeliveryQueue::charge(event, c.queued);
    return pending_.push_back(std::move(event));
  }
  ivy::FieldList fields(event.body);
  urgent->OnMessage(c.identity.get(), fields.count(), fields.values());
  {
    ivy::MutexLock delivering(deliveringMutex_);
    urgentBinding_ = -1;
  }
  deliveringDone_.notify_all();
}

Ivy::DroppedMsgs Ivy::Impl::dropQueued(int id) {
  ivy::MutexLock lock(bindingsMutex_);
  Ivy::DroppedMsgs dropped;
  auto found = bindings_.find(id);
  if (found == bindings_.end()) return dropped;
  ivy::MsgCounts& b = *found->second.counts;
  dropped.first = std::max(b.started, b.droppedThrough) + 1;
  dropped.count = b.received + 1 - dropped.first;
  b.droppedThrough = b.received;
  return dropped;
}

uint64_t Ivy::Impl::queuedCount(int id) {
  ivy::MutexLock lock(bindingsMutex_);
  auto found = bindings_.find(id);
  if (found == bindings_.end()) return 0;
  const ivy::MsgCounts& b = *found->second.counts;
  return b.received - std::max(b.started, b.droppedThrough);
}

uint64_t Ivy::Impl::deliveringNumber() const {
  if (std::this_thread::get_id() != deliveryThreadId_.load()) return 0;
  return deliveringNumber_.load(std::memory_order_relaxed);
}

bool Ivy::Impl::writeLocked(PeerConnection& c, std::string_view frames, bool gather) {
  bool queuedNow = false;
  bool ok = c.writeLocked(frames, queuedNow, gather);
  // The holder of the sockets watches for writability only when it knows bytes wait, and applies
  // the bus's memory bound; it looks again at the end of its own pass, so only other threads
  // need to wake it.
  bool overBudget = memory_.held.load(std::memory_order_relaxed) > ivy::kMaxHeldBytesPerBus;
  if (queuedNow || !ok || overBudget) {
    Role caller = role();
    if (caller != Role::kIo && caller != Role::kServingDelivery) {
      // Whoever serves the sockets writes them now. While nobody does, a callback runs: its own
      // frames leave when it returns (the delivery thread writes them then), another thread's
      // make the I/O thread take the sockets at once rather than kLendTime later.
      wakeUp_.ring();
      if (caller == Role::kCallback)
        gatheredInCallback_ = true;
      else
        handOver_.askIoNow();
    }
  }
  return ok;
}

// Requires c.mutex. Adds to the frames of this send the one Error a peer gets for expression
// `e` that could not be searched to its end on a text, by the kind of failure.
void Ivy::Impl::reportCutShort(PeerConnection& c, ivy::PeerExpression& e, ivy::MatchResult result) {
  if (e.limitReported) return;
  e.limitReported = true;
  std::string source = e.expression->source().substr(0, kMaxEchoedExpression);
  std::string what = result == ivy::MatchResult::kLimitHit
                         ? "reached a match limit on a text"
                         : "could not be matched (" + e.expression->failure() + ")";
  ivy::appendFrame(c.scratch, type(MessageType::kError), e.id,
                   "Expression '" + source + "' " + what + "; that text counts as no match");
  trace("expression %d of %s: %s", e.id, c.host.c_str(), what.c_str());
}

int Ivy::Impl::routeLocked(PeerConnection& c, std::string_view text, bool& groupRefused,
                           bool gather) {
  if (!c.live) return 0;
  c.scratch.clear();
  int count = 0;
  int limitHits = 0;
  // Every expression costs the sender's thread some work on each text: past the budget, the
  // peer's other expressions are not tried on it, so that the next peers' texts leave in time.
  // One expression alone is bounded by its match limit, and pays for no clock.
  std::optional<ivy::MatchBudget> budget;
  if (c.expressions.size() > 1) budget.emplace();
  for (size_t i = 0; i < c.expressions.size(); ++i) {
    ivy::PeerExpression& e = c.expressions[i];
    if (limitHits == ivy::kMaxLimitHitsPerText) {
      if (!c.budgetReported) {
        c.budgetReported = true;
        ivy::appendFrame(c.scratch, type(MessageType::kError), e.id,
                         "Expressions reached match limits " +
                             std::to_string(ivy::kMaxLimitHitsPerText) +
                             " times on one text; the others were not tried on it");
        trace("expressions of %s reached match limits; the others skipped", c.host.c_str());
      }
      break;
    }
    if (budget && budget->spent()) {
      if (!c.costReported) {
        c.costReported = true;
        ivy::appendFrame(
            c.scratch, type(MessageType::kError), e.id,
            "Expressions took more than " + std::to_string(ivy::kMatchTimePerText.count()) +
                " ms of matching on one text; " + std::to_string(c.expressions.size() - i) +
                " of " + std::to_string(c.expressions.size()) + " were not tried on it");
        trace("expressions of %s took too long on a text; the others skipped", c.host.c_str());
      }
      break;
    }
    ivy::MatchResult result = e.expression->match(text);
    if (result == ivy::MatchResult::kLimitHit || result == ivy::MatchResult::kFailed) {
      if (result == ivy::MatchResult::kLimitHit) ++limitHits;
      reportCutShort(c, e, result);
      continue;
    }
    if (result != ivy::MatchResult::kMatch) continue;
    const std::vector<std::string_view>& groups = e.expression->groups();
    bool framable = std::none_of(groups.begin(), groups.end(), [](std::string_view g) {
      return g.find(ivy::kFieldEnd) != std::string_view::npos;
    });
    if (!framable) {
      groupRefused = true;
      continue;
    }
    ivy::appendMsgFrame(c.scratch, e.id, groups);
    ++count;
  }
  if (c.scratch.empty()) return 0;
  return writeLocked(c, c.scratch, gather) ? count : 0;
}

int Ivy::Impl::sendText(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) {
    recordError("message refused: it holds a line feed, which cannot be framed");
    return 0;
  }
  if (text.size() > ivy::kMaxBodyBytes) {
    recordError("message refused: longer than 1 MiB");
    return 0;
  }
  int count = 0;
  bool groupRefused = false;
  // A send that starts right after the previous one ended is part of a burst: its frames are
  // gathered and written by the I/O thread, many per system call, for every peer at once.
  int64_t started = Clock::now().time_since_epoch().count();
  bool gather = started - lastSendEnd_.load(std::memory_order_relaxed) <
                std::chrono::duration_cast<Clock::duration>(ivy::kBurstGap).count();
  {
    ivy::SharedLock connections(connectionsMutex_);
    for (const ConnectionPtr& c : connections_) {
      ivy::MutexLock guard(c->mutex);
      count += routeLocked(*c, text, groupRefused, gather);
    }
  }
  lastSendEnd_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (groupRefused)
    recordError("message not sent to some expressions: a captured group holds the byte 0x03");
  return count;
}

int Ivy::Impl::sendToNamed(const char* peerName, const std::string& frames) {
  std::string_view name = peerName ? peerName : "";
  int count = 0;
  ivy::SharedLock connections(connectionsMutex_);
  for (const ConnectionPtr& c : connections_) {
    ivy::MutexLock guard(c->mutex);
    if (c->live && c->reportedAs && c->reportedAs->name() == name && writeLocked(*c, frames))
      ++count;
  }
  return count;
}

int64_t Ivy::Impl::ping(const char* peerName, int timeoutMs) {
  std::string_view name = peerName ? peerName : "";
  Role caller = role();
  if (caller == Role::kIo || caller == Role::kServingDelivery) {
    // The Pong would be read by this very thread, which the wait would block: the bus would be
    // deaf for the whole timeout and the answer never seen.
    recordError(
        "Ping() refused in an urgent callback: its answer is read by the thread that "
        "runs it; ping from another thread");
    return -1;
  }
  int id;
  {
    ivy::MutexLock lock(pingMutex_);
    id = nextPingId_++;
    pings_[id] = PendingPing{Clock::now(), {}, false};
  }
  bool sent = false;
  {
    std::string request = frame(MessageType::kPing, id, {});
    ivy::SharedLock connections(connectionsMutex_);
    for (const ConnectionPtr& c : connections_) {
      ivy::MutexLock guard(c->mutex);
      if (c->live && c->reportedAs && c->reportedAs->name() == name) {
        sent = writeLocked(*c, request);
        break;
      }
    }
  }
  ivy::MutexLock lock(pingMutex_);
  if (sent)
    lock.waitFor(pingAnswered_, std::chrono::milliseconds(timeoutMs),
                 [&]() REQUIRES(pingMutex_) { return pings_[id].done; });
  PendingPing result = pings_[id];
  pings_.erase(id);
  if (!result.done) return -1;
  return std::chrono::duration_cast<std::chrono::microseconds>(result.answered - result.sent)
      .count();
}

std::vector<std::string> Ivy::Impl::peerNames() {
  std::vector<std::string> names;
  ivy::SharedLock connections(connectionsMutex_);
  for (const ConnectionPtr& c : connections_) {
    ivy::MutexLock guard(c->mutex);
    if (c->reportedAs) names.push_back(c->reportedAs->name());
  }
  return names;
}

std::vector<IvyPeerSubscriptions> Ivy::Impl::peerSubscriptions() {
  std::vector<IvyPeerSubscriptions> peers;
  ivy::SharedLock connections(connectionsMutex_);
  for (const ConnectionPtr& c : connections_) {
    ivy::MutexLock guard(c->mutex);
    if (!c->reportedAs) continue;
    IvyPeerSubscriptions peer{c->reportedAs->name(), {}};
    for (const ivy::PeerExpression& e : c->expressions)
      peer.expressions.push_back(e.expression->source());
    peers.push_back(std::move(peer));
  }
  return peers;
}

void Ivy::Impl::onExpression(PeerConnection& c, int id, std::string_view source) {
  size_t offset = 0;
  std::string message;
  std::unique_ptr<ivy::Expression> expression = ivy::Expression::compile(source, offset, message);
  ivy::MutexLock guard(c.mutex);
  if (!expression) {
    std::string echoed(source.substr(0, kMaxEchoedExpression));
    writeLocked(c, frame(MessageType::kError, static_cast<int>(offset),
                         "Error compiling '" + echoed + "', " + message));
    return;
  }
  // A repeated id replaces the expression it had.
  size_t heldBytes = 0;
  size_t replacedCompiled = 0;
  ivy::PeerExpression* replaced = nullptr;
  for (ivy::PeerExpression& e : c.expressions) {
    if (e.id == id) {
      replaced = &e;
      replacedCompiled = e.expression->heldBytes();
    } else {
      heldBytes += e.expression->source().size();
    }
  }
  if (heldBytes + source.size() > ivy::kMaxExpressionBytesPerPeer) {
    writeLocked(c, frame(MessageType::kError, id,
                         "Too many expressions: at most " +
                             std::to_string(ivy::kMaxExpressionBytesPerPeer) +
                             " bytes of expression text per peer; this one is ignored"));
    return;
  }
  size_t compiled = expression->heldBytes();
  if (c.compiledBytes - replacedCompiled + compiled > ivy::kMaxCompiledBytesPerPeer) {
    writeLocked(c, frame(MessageType::kError, id,
                         "Too many expressions: at most " +
                             std::to_string(ivy::kMaxCompiledBytesPerPeer >> 20) +
                             " MiB of compiled expressions per peer; this one is ignored"));
    return;
  }
  c.addCompiledLocked(static_cast<ptrdiff_t>(compiled) - static_cast<ptrdiff_t>(replacedCompiled));
  if (replaced) {
    replaced->expression = std::move(expression);
    replaced->limitReported = false;
    return;
  }
  if (c.expressions.size() >= ivy::kMaxExpressionsPerPeer) {
    writeLocked(
        c, frame(MessageType::kError, id,
                 "Too many expressions: at most " + std::to_string(ivy::kMaxExpressionsPerPeer) +
                     " per peer; this one is ignored"));
    return;
  }
  c.expressions.push_back(ivy::PeerExpression{id, std::move(expression)});
}
