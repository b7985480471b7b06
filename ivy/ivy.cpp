// The bus object: one I/O thread (a poll loop over the hello socket, the TCP listener, every peer
// connection and a wake-up descriptor) and one delivery thread that runs the callbacks, joined by
// a bounded queue.
//
// Locks, always taken in this order and never held while a user callback runs:
//   bindingsMutex_ > connectionsMutex_ > a connection's mutex > queue, ping and error mutexes.
// The Impl is never freed while one of its threads may still run, and the library keeps nothing
// with static storage that a thread uses, so a process may end at any moment, a callback
// running or not.
#include "ivy/Ivy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "bus_address.h"
#include "delivery_queue.h"
#include "expression.h"
#include "frame_codec.h"
#include "hello.h"
#include "peer_connection.h"
#include "socket_io.h"

using ivy::BusAddress;
using ivy::DeliveryEvent;
using ivy::DeliveryQueue;
using ivy::MessageType;
using ivy::PeerConnection;
using ivy::PeerIdentity;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// While delivery is held back, a peer is read in small steps up to this much, only to see a Die:
// what is read then is parsed later, on top of what the queue holds.
constexpr size_t kHeldReadChunk = 16 * 1024;
constexpr size_t kMaxHeldBytes = 64 * 1024;
constexpr size_t kMaxConnections = 1024;
constexpr int kMaxHellosPerWake = 32;
// How long the listener is left alone after the process ran out of descriptors: the connection
// waiting in its backlog keeps it readable, and asking again at once would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);
// How long a closing or duplicate connection may linger for its last bytes in either direction.
constexpr auto kLingerTime = std::chrono::seconds(2);
// An expression echoed in an Error is cut here, so that the Error stays a line any peer accepts.
constexpr size_t kMaxEchoedExpression = 4096;
// How long stop() and a Die wait for peers to take what was sent to them before.
constexpr auto kFlushOnLeaveTime = std::chrono::milliseconds(1000);

constexpr uint32_t kLoopbackListenIp = 0x7F000001;  // 127.0.0.1

int type(MessageType t) { return static_cast<int>(t); }

// Connecting, or connected but not yet identified: it holds a connection slot on trust.
bool awaitingHandshake(const PeerConnection& c) {
  return !c.identified &&
         (c.stage == PeerConnection::Stage::kConnecting || c.stage == PeerConnection::Stage::kOpen);
}

std::string frame(MessageType t, int id, std::string_view body) {
  std::string out;
  ivy::appendFrame(out, type(t), id, body);
  return out;
}

std::string newAgentId(int port) {
  uint32_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
    random = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(random % 100000000) + ':' + std::to_string(ms) + ':' + std::to_string(port);
}

struct Binding {
  std::string source;
  IvyMessageCallback* callback;
};

}  // namespace

class Ivy::Impl {
 public:
  Impl(const char* appName, const char* readyMessage, IvyApplicationCallback* callback,
       bool verbose)
      : appName_(appName ? appName : ""),
        readyMessage_(readyMessage ? readyMessage : ""),
        appCallback_(callback),
        verbose_(verbose) {}

  void start(const char* busAddress);
  void stop();
  // Ends the threads; false when the delivery thread cannot be joined now (called from it, or
  // inside a callback), in which case the Impl must be left alive.
  bool shutdown();

  int bindMsg(const char* regexp, IvyMessageCallback* callback);
  void unbindMsg(int id);
  int sendText(std::string_view text);
  int sendToNamed(const char* peerName, const std::string& frames);
  int64_t ping(const char* peerName, int timeoutMs);
  std::vector<std::string> peerNames();
  std::vector<IvyPeerSubscriptions> peerSubscriptions();

  void setDieHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    dieHook_ = std::move(hook);
  }
  void setDirectHook(std::function<void(IvyPeer*, int, const char*)> hook) {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    directHook_ = std::move(hook);
  }
  std::string lastError() {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return lastError_;
  }

 private:
  using ConnectionPtr = std::shared_ptr<PeerConnection>;

  void recordError(std::string text) {
    trace("%s", text.c_str());
    std::lock_guard<std::mutex> lock(errorMutex_);
    lastError_ = std::move(text);
  }
  void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool onIoThread() const { return std::this_thread::get_id() == ioThreadId_.load(); }
  void closeSockets();

  // Sending, any thread. Requires the connection's mutex.
  int routeLocked(PeerConnection& c, std::string_view text, bool& groupRefused,
                  bool gather = false);
  bool writeLocked(PeerConnection& c, std::string_view frames, bool gather = false);

  // I/O thread.
  void ioLoop();
  int pollTimeout(Clock::time_point now);
  void readHellos();
  void onHello(uint32_t sourceIp, const ivy::Hello& hello);
  void acceptAll();
  void addConnection(const ConnectionPtr& c);
  void onConnectDone(PeerConnection& c);
  void sendHandshake(PeerConnection& c);
  void onWritable(PeerConnection& c);
  void readFrom(PeerConnection& c);
  bool holdsDie(PeerConnection& c);
  void parseFrames(PeerConnection& c);
  void onFrame(PeerConnection& c, const ivy::Frame& f);
  void onExpression(PeerConnection& c, int id, std::string_view source);
  void onIdentification(PeerConnection& c, int port, std::string_view name);
  void retire(PeerConnection& loser, PeerConnection& winner);
  void suspend(PeerConnection& claimant, PeerConnection& verified);
  void promoteTwinOf(PeerConnection& verified);
  void onEndRegexp(PeerConnection& c);
  void onPong(int id);
  void onDie();
  void die();
  void protocolError(PeerConnection& c, const std::string& text);
  void closeConnection(PeerConnection& c, const char* why);
  void reportGone(PeerConnection& c);
  void shutWriteWhenFlushed(PeerConnection& c);
  void removeClosed();
  void leaveBus();

  // Delivery thread.
  void deliveryLoop();
  void deliver(DeliveryEvent& event);

  // Set at construction.
  const std::string appName_;
  const std::string readyMessage_;
  IvyApplicationCallback* const appCallback_;
  const bool verbose_;

  // Life cycle; guarded by lifecycleMutex_, which the library's threads never take.
  std::mutex lifecycleMutex_;
  std::thread ioThread_;
  std::thread deliveryThread_;
  bool running_ = false;
  std::atomic<std::thread::id> ioThreadId_{};
  std::atomic<std::thread::id> deliveryThreadId_{};
  std::atomic<bool> stopRequested_{false};
  std::atomic<uint64_t> generation_{0};
  // The start() whose event the delivery thread is handing to a callback now, 0 when none; lets
  // stop() wait until no callback of the start() it ends runs any more.
  std::mutex deliveringMutex_;
  std::condition_variable deliveringDone_;
  uint64_t deliveringGeneration_ = 0;      // guarded by deliveringMutex_
  std::atomic<int64_t> lastSendEnd_{0};    // when the last SendMsg returned, in Clock ticks
  bool dieRequested_ = false;              // I/O thread
  Clock::time_point acceptPausedUntil_{};  // I/O thread
  bool paused_ = false;  // I/O thread: the queue is full, frames are read but not parsed

  // Sockets: written by start() before the I/O thread runs, then the I/O thread's.
  BusAddress bus_;
  int helloFd_ = -1;
  int listenFd_ = -1;
  int listenPort_ = 0;
  std::string agentId_;
  int wakeFd_ = -1;  // opened by the first start(), kept for the object's life

  std::mutex bindingsMutex_;
  std::map<int, Binding> bindings_;  // guarded by bindingsMutex_
  int nextBindingId_ = 0;            // guarded by bindingsMutex_

  // Changed by the I/O thread only, under the exclusive lock; read by senders under the shared
  // lock and by the I/O thread without it.
  std::shared_mutex connectionsMutex_;
  std::vector<ConnectionPtr> connections_;

  DeliveryQueue queue_;
  std::vector<DeliveryEvent> pending_;  // I/O thread: the events of the current pass

  std::mutex hooksMutex_;
  std::function<void()> dieHook_;
  std::function<void(IvyPeer*, int, const char*)> directHook_;

  std::mutex errorMutex_;
  std::string lastError_;

  struct PendingPing {
    Clock::time_point sent;
    Clock::time_point answered;
    bool done = false;
  };
  std::mutex pingMutex_;
  std::condition_variable pingAnswered_;
  std::map<int, PendingPing> pings_;  // guarded by pingMutex_
  int nextPingId_ = 1;                // guarded by pingMutex_
};

void Ivy::Impl::trace(const char* format, ...) {
  if (!verbose_) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fprintf(stderr, "ivy %s: %s\n", appName_.c_str(), line);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void Ivy::Impl::start(const char* busAddress) {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (running_ && !stopRequested_) {
    recordError("start() called on a bus object that is already started; call stop() first");
    return;
  }
  if (onIoThread()) return recordError("start() cannot be called from the die hook");
  if (ioThread_.joinable()) ioThread_.join();  // after a Die, or a stop() from the die hook
  dieRequested_ = false;
  std::string error;
  BusAddress bus;
  if (!ivy::parseBusAddress(busAddress, bus, error)) return recordError(error);
  if (wakeFd_ < 0 && (wakeFd_ = ivy::openWakeup()) < 0)
    return recordError(std::string("cannot create the bus's wake-up descriptor: ") +
                       std::strerror(errno));
  uint32_t listenIp = bus.isLoopback() ? kLoopbackListenIp : 0;
  listenFd_ = ivy::openListener(listenIp, listenPort_, error);
  if (listenFd_ >= 0) helloFd_ = ivy::openHelloSocket(bus, error);
  agentId_ = newAgentId(listenPort_);
  if (helloFd_ < 0 ||
      !ivy::sendHello(bus, ivy::formatHello(listenPort_, agentId_, appName_), error)) {
    closeSockets();
    return recordError("cannot join the bus " + bus.toString() + ": " + error);
  }
  bus_ = bus;
  {
    std::lock_guard<std::mutex> errorLock(errorMutex_);
    lastError_.clear();
  }
  stopRequested_ = false;
  generation_.fetch_add(1);
  running_ = true;
  if (!deliveryThread_.joinable()) deliveryThread_ = std::thread(&Impl::deliveryLoop, this);
  ioThread_ = std::thread(&Impl::ioLoop, this);
  trace("joined %s, listening on port %d", bus.toString().c_str(), listenPort_);
}

void Ivy::Impl::closeSockets() {
  ivy::closeQuietly(helloFd_);
  ivy::closeQuietly(listenFd_);
  helloFd_ = listenFd_ = -1;
}

void Ivy::Impl::stop() {
  if (onIoThread()) {  // from the die hook: the loop ends when it returns
    stopRequested_ = true;
    return;
  }
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (!running_) return;
  running_ = false;
  uint64_t ended;
  {
    std::lock_guard<std::mutex> delivering(deliveringMutex_);
    ended = generation_.fetch_add(1);  // nothing more of this start() reaches a callback
  }
  stopRequested_ = true;
  ivy::signalWakeup(wakeFd_);
  ioThread_.join();
  // A callback of this start() that is running now is waited for, unless this is it.
  if (std::this_thread::get_id() == deliveryThreadId_.load()) return;
  std::unique_lock<std::mutex> delivering(deliveringMutex_);
  deliveringDone_.wait(delivering, [&] { return deliveringGeneration_ != ended; });
}

bool Ivy::Impl::shutdown() {
  if (onIoThread()) return false;
  stop();
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (ioThread_.joinable()) ioThread_.join();
  queue_.close();
  if (!deliveryThread_.joinable()) return true;
  if (std::this_thread::get_id() == deliveryThreadId_.load()) {
    deliveryThread_.detach();
    return false;
  }
  deliveryThread_.join();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Subscriptions and sending (any thread)

int Ivy::Impl::bindMsg(const char* regexp, IvyMessageCallback* callback) {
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
  std::lock_guard<std::mutex> lock(bindingsMutex_);
  int id = nextBindingId_++;
  bindings_[id] = Binding{std::string(source), callback};
  std::string announce = frame(MessageType::kAddRegexp, id, source);
  std::shared_lock<std::shared_mutex> connections(connectionsMutex_);
  for (const ConnectionPtr& c : connections_) {
    std::lock_guard<std::mutex> guard(c->mutex);
    if (c->live) writeLocked(*c, announce);
  }
  return id;
}

void Ivy::Impl::unbindMsg(int id) {
  std::lock_guard<std::mutex> lock(bindingsMutex_);
  if (bindings_.erase(id) == 0) return;
  std::string announce = frame(MessageType::kDelRegexp, id, {});
  std::shared_lock<std::shared_mutex> connections(connectionsMutex_);
  for (const ConnectionPtr& c : connections_) {
    std::lock_guard<std::mutex> guard(c->mutex);
    if (c->live) writeLocked(*c, announce);
  }
}

bool Ivy::Impl::writeLocked(PeerConnection& c, std::string_view frames, bool gather) {
  bool queuedNow = false;
  bool ok = c.writeLocked(frames, queuedNow, gather);
  // The I/O thread watches for writability only when it knows bytes wait; it looks again at the
  // end of its own pass, so only other threads need to wake it.
  if ((queuedNow || !ok) && !onIoThread() && wakeFd_ >= 0) ivy::signalWakeup(wakeFd_);
  return ok;
}

int Ivy::Impl::routeLocked(PeerConnection& c, std::string_view text, bool& groupRefused,
                           bool gather) {
  if (!c.live) return 0;
  c.scratch.clear();
  int count = 0;
  int limitHits = 0;
  for (ivy::PeerExpression& e : c.expressions) {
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
    ivy::MatchResult result = e.expression->match(text);
    if (result == ivy::MatchResult::kLimitHit) {
      ++limitHits;
      if (!e.limitReported) {
        e.limitReported = true;
        std::string source = e.expression->source().substr(0, kMaxEchoedExpression);
        ivy::appendFrame(c.scratch, type(MessageType::kError), e.id,
                         "Expression '" + source +
                             "' reached a match limit on a text; that text counts as no match");
        trace("expression %d of %s reached a match limit", e.id, c.host.c_str());
      }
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
    std::shared_lock<std::shared_mutex> connections(connectionsMutex_);
    for (const ConnectionPtr& c : connections_) {
      std::lock_guard<std::mutex> guard(c->mutex);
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
  std::shared_lock<std::shared_mutex> connections(connectionsMutex_);
  for (const ConnectionPtr& c : connections_) {
    std::lock_guard<std::mutex> guard(c->mutex);
    if (c->live && c->reportedAs && c->reportedAs->name() == name && writeLocked(*c, frames))
      ++count;
  }
  return count;
}

int64_t Ivy::Impl::ping(const char* peerName, int timeoutMs) {
  std::string_view name = peerName ? peerName : "";
  int id;
  {
    std::lock_guard<std::mutex> lock(pingMutex_);
    id = nextPingId_++;
    pings_[id] = PendingPing{Clock::now(), {}, false};
  }
  bool sent = false;
  {
    std::string request = frame(MessageType::kPing, id, {});
    std::shared_lock<std::shared_mutex> connections(connectionsMutex_);
    for (const ConnectionPtr& c : connections_) {
      std::lock_guard<std::mutex> guard(c->mutex);
      if (c->live && c->reportedAs && c->reportedAs->name() == name) {
        sent = writeLocked(*c, request);
        break;
      }
    }
  }
  std::unique_lock<std::mutex> lock(pingMutex_);
  if (sent)
    pingAnswered_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return pings_[id].done; });
  PendingPing result = pings_[id];
  pings_.erase(id);
  if (!result.done) return -1;
  return std::chrono::duration_cast<std::chrono::microseconds>(result.answered - result.sent)
      .count();
}

std::vector<std::string> Ivy::Impl::peerNames() {
  std::vector<std::string> names;
  std::shared_lock<std::shared_mutex> connections(connectionsMutex_);
  for (const ConnectionPtr& c : connections_) {
    std::lock_guard<std::mutex> guard(c->mutex);
    if (c->reportedAs) names.push_back(c->reportedAs->name());
  }
  return names;
}

std::vector<IvyPeerSubscriptions> Ivy::Impl::peerSubscriptions() {
  std::vector<IvyPeerSubscriptions> peers;
  std::shared_lock<std::shared_mutex> connections(connectionsMutex_);
  for (const ConnectionPtr& c : connections_) {
    std::lock_guard<std::mutex> guard(c->mutex);
    if (!c->reportedAs) continue;
    IvyPeerSubscriptions peer{c->reportedAs->name(), {}};
    for (const ivy::PeerExpression& e : c->expressions)
      peer.expressions.push_back(e.expression->source());
    peers.push_back(std::move(peer));
  }
  return peers;
}

// ---------------------------------------------------------------------------------------------
// The I/O thread

void Ivy::Impl::ioLoop() {
  ioThreadId_ = std::this_thread::get_id();
  std::vector<pollfd> fds;
  std::vector<PeerConnection*> polled;
  while (!stopRequested_.load()) {
    Clock::time_point now = Clock::now();
    fds.clear();
    polled.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({helloFd_, POLLIN, 0});
    bool accepting = connections_.size() < kMaxConnections && now >= acceptPausedUntil_;
    fds.push_back({listenFd_, static_cast<short>(accepting ? POLLIN : 0), 0});
    // The queue's push-back: while it is full no peer is read, so TCP holds them back.
    paused_ = false;
    if (queue_.full()) {
      queue_.setProducerWaiting();
      paused_ = queue_.full();
    }
    bool paused = paused_;
    for (const ConnectionPtr& c : connections_) {
      if (c->failedFlag.load(std::memory_order_acquire)) {
        std::string why;
        {
          std::lock_guard<std::mutex> guard(c->mutex);
          why = c->failure;
        }
        closeConnection(*c, why.c_str());
        continue;
      }
      if (c->stage == PeerConnection::Stage::kClosed) continue;
      short events = 0;
      if (c->stage == PeerConnection::Stage::kConnecting) {
        events = POLLOUT;
      } else {
        bool discarding = c->stage == PeerConnection::Stage::kClosing;
        // While held back, a peer is still read up to one line's worth, so that a Die is seen.
        if (!paused || discarding || c->decoder.buffered() < kMaxHeldBytes) events |= POLLIN;
        // Frames gathered during this pass, or since a sender woke us, go out now; only what
        // the socket does not take waits for writability.
        if (c->wantsWrite.load(std::memory_order_acquire)) onWritable(*c);
        if (c->wantsWrite.load(std::memory_order_acquire)) events |= POLLOUT;
      }
      fds.push_back({c->fd, events, 0});
      polled.push_back(c.get());
    }
    removeClosed();
    queue_.push(pending_);  // disconnections found just above
    int ready = poll(fds.data(), fds.size(), pollTimeout(now));
    if (ready < 0 && errno != EINTR) {
      trace("poll failed: %s", std::strerror(errno));
      break;
    }
    if (stopRequested_.load()) break;
    if (fds[0].revents) ivy::drainWakeup(wakeFd_);
    if (fds[1].revents) readHellos();
    if (fds[2].revents) acceptAll();
    for (size_t i = 0; i < polled.size() && !stopRequested_.load(); ++i) {
      PeerConnection& c = *polled[i];
      short revents = fds[i + 3].revents;
      if (c.stage == PeerConnection::Stage::kClosed) continue;
      if (revents == 0) {
        if (!paused && c.unparsed) parseFrames(c);  // what was read while held back
        continue;
      }
      if (c.stage == PeerConnection::Stage::kConnecting) {
        onConnectDone(c);
        continue;
      }
      if (revents & POLLOUT) onWritable(c);
      if (revents & (POLLIN | POLLHUP | POLLERR)) readFrom(c);
    }
    for (PeerConnection* c : polled)
      if (c->endOfStream) closeConnection(*c, "closed the connection");
    queue_.push(pending_);
    if (dieRequested_) return die();
    // Lingering connections whose time is up.
    now = Clock::now();
    for (const ConnectionPtr& c : connections_) {
      bool lingering = c->stage == PeerConnection::Stage::kRetired ||
                       c->stage == PeerConnection::Stage::kClosing;
      if (lingering && now >= c->deadline) closeConnection(*c, "linger time over");
      if (!c->twin.expired() && now >= c->twinDeadline)
        closeConnection(*c, "names the listener of another connected agent");
      if (awaitingHandshake(*c) && now >= c->handshakeDeadline)
        closeConnection(*c, c->stage == PeerConnection::Stage::kConnecting
                                ? "did not answer the connection in time"
                                : "did not identify itself in time");
    }
    removeClosed();
  }
  leaveBus();
}

int Ivy::Impl::pollTimeout(Clock::time_point now) {
  Clock::time_point earliest = Clock::time_point::max();
  if (acceptPausedUntil_ > now) earliest = acceptPausedUntil_;
  for (const ConnectionPtr& c : connections_) {
    if (c->stage == PeerConnection::Stage::kRetired || c->stage == PeerConnection::Stage::kClosing)
      earliest = std::min(earliest, c->deadline);
    else if (awaitingHandshake(*c))
      earliest = std::min(earliest, c->handshakeDeadline);
    if (!c->twin.expired()) earliest = std::min(earliest, c->twinDeadline);
  }
  if (earliest == Clock::time_point::max()) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now).count() + 1;
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
}

void Ivy::Impl::leaveBus() {
  std::string bye = frame(MessageType::kBye, 0, {});
  std::vector<pollfd> unflushed;
  for (const ConnectionPtr& c : connections_) {
    std::lock_guard<std::mutex> guard(c->mutex);
    bool queuedNow = false;
    if (c->live) c->writeLocked(bye, queuedNow);
    c->live = false;
    c->reportedAs.reset();
    if (c->writable && !c->drainedLocked()) unflushed.push_back({c->fd, POLLOUT, 0});
  }
  // What was sent before leaving should arrive: give peers that read a moment to take it.
  Clock::time_point giveUp = Clock::now() + kFlushOnLeaveTime;
  while (!unflushed.empty() && Clock::now() < giveUp) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
    if (poll(unflushed.data(), unflushed.size(), static_cast<int>(left.count()) + 1) <= 0) break;
    for (const ConnectionPtr& c : connections_) {
      if (!c->flush()) {
        std::lock_guard<std::mutex> guard(c->mutex);
        c->writable = false;
      }
    }
    unflushed.clear();
    for (const ConnectionPtr& c : connections_) {
      std::lock_guard<std::mutex> guard(c->mutex);
      if (c->writable && !c->drainedLocked()) unflushed.push_back({c->fd, POLLOUT, 0});
    }
  }
  {
    std::unique_lock<std::shared_mutex> lock(connectionsMutex_);
    connections_.clear();
  }
  pending_.clear();
  closeSockets();
  trace("left the bus");
}

void Ivy::Impl::readHellos() {
  char datagram[ivy::kMaxHelloBytes + 1];
  for (int i = 0; i < kMaxHellosPerWake; ++i) {
    sockaddr_in source{};
    socklen_t length = sizeof source;
    ssize_t got = recvfrom(helloFd_, datagram, sizeof datagram, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&source), &length);
    if (got < 0) return;
    ivy::Hello hello;
    std::string_view text(datagram, static_cast<size_t>(got));
    uint32_t sourceIp = ntohl(source.sin_addr.s_addr);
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
  for (const ConnectionPtr& c : connections_) {
    if (c->stage == PeerConnection::Stage::kClosed || c->stage == PeerConnection::Stage::kRetired)
      continue;
    bool sameAgent = !hello.agentId.empty() && c->agentId == hello.agentId;
    // Only a connection we opened proves which listener it reached; an accepted one only says.
    // One being opened counts too, so that a flood of hellos naming one port costs one.
    bool sameListener = c->outgoing && c->remoteIp == sourceIp && c->connectedPort == hello.port;
    if (sameAgent || sameListener) return;  // already connected to it
  }
  if (connections_.size() >= kMaxConnections) {
    trace("hello from %s ignored: %zu connections already", ivy::dottedIp(sourceIp).c_str(),
          connections_.size());
    return;
  }
  int fd = ivy::startConnect(sourceIp, hello.port);
  if (fd < 0) {
    trace("cannot connect to %s:%d", ivy::dottedIp(sourceIp).c_str(), hello.port);
    return;
  }
  auto c = std::make_shared<PeerConnection>(fd, true, sourceIp);
  c->agentId = hello.agentId;
  c->connectedPort = hello.port;
  addConnection(c);
}

void Ivy::Impl::acceptAll() {
  while (connections_.size() < kMaxConnections) {
    uint32_t peerIp = 0;
    int fd = ivy::acceptConnection(listenFd_, peerIp);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        trace("cannot accept a connection: %s; trying again shortly", std::strerror(errno));
        acceptPausedUntil_ = Clock::now() + kAcceptPause;
      }
      return;
    }
    auto c = std::make_shared<PeerConnection>(fd, false, peerIp);
    ivy::setNoDelay(fd);
    c->localIp = ivy::localAddress(fd);
    addConnection(c);
    sendHandshake(*c);
  }
}

void Ivy::Impl::addConnection(const ConnectionPtr& c) {
  std::unique_lock<std::shared_mutex> lock(connectionsMutex_);
  connections_.push_back(c);
}

void Ivy::Impl::onConnectDone(PeerConnection& c) {
  int error = ivy::connectResult(c.fd);
  if (error != 0) {
    trace("cannot connect to %s: %s", c.host.c_str(), std::strerror(error));
    c.stage = PeerConnection::Stage::kClosed;
    return;
  }
  ivy::setNoDelay(c.fd);
  c.localIp = ivy::localAddress(c.fd);
  c.stage = PeerConnection::Stage::kOpen;
  sendHandshake(c);
}

void Ivy::Impl::sendHandshake(PeerConnection& c) {
  std::lock_guard<std::mutex> lock(bindingsMutex_);
  std::string frames = frame(MessageType::kStartRegexp, listenPort_, appName_);
  for (const auto& [id, binding] : bindings_)
    ivy::appendFrame(frames, type(MessageType::kAddRegexp), id, binding.source);
  ivy::appendFrame(frames, type(MessageType::kEndRegexp), 0, {});
  std::lock_guard<std::mutex> guard(c.mutex);
  c.writable = c.live = true;
  writeLocked(c, frames);
}

void Ivy::Impl::onWritable(PeerConnection& c) {
  c.flush();
  std::lock_guard<std::mutex> guard(c.mutex);
  if (!c.live) shutWriteWhenFlushed(c);
}

void Ivy::Impl::shutWriteWhenFlushed(PeerConnection& c) {
  // Requires c.mutex. A lingering connection's last bytes are out: say so with a FIN.
  if (c.writeShut || !c.drainedLocked()) return;
  ::shutdown(c.fd, SHUT_WR);
  c.writeShut = true;
  c.writable = false;
}

void Ivy::Impl::readFrom(PeerConnection& c) {
  size_t chunk = paused_ ? kHeldReadChunk : kReadChunk;
  char* tail = c.decoder.writableTail(chunk);
  ssize_t got = ivy::receiveSome(c.fd, tail, chunk);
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
  if (paused_) {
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
      event.generation = generation_.load(std::memory_order_relaxed);
      event.id = f.id;
      event.peer = c.identity;
      event.body.assign(f.body);
      pending_.push_back(std::move(event));
      return;
    }
    case MessageType::kError:
      trace("%s sent an Error %d: %.*s", c.identity->name().c_str(), f.id,
            static_cast<int>(std::min<size_t>(f.body.size(), 200)), f.body.data());
      return;
    case MessageType::kDelRegexp:
      if (open) {
        std::lock_guard<std::mutex> guard(c.mutex);
        std::erase_if(c.expressions, [&](const ivy::PeerExpression& e) { return e.id == f.id; });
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
      std::lock_guard<std::mutex> guard(answering.mutex);
      if (answering.writable) writeLocked(answering, frame(MessageType::kPong, f.id, {}));
      return;
    }
    case MessageType::kPong:
      return onPong(f.id);
  }
  // Another type: ignored, the connection stays.
}

void Ivy::Impl::onExpression(PeerConnection& c, int id, std::string_view source) {
  size_t offset = 0;
  std::string message;
  std::unique_ptr<ivy::Expression> expression = ivy::Expression::compile(source, offset, message);
  std::lock_guard<std::mutex> guard(c.mutex);
  if (!expression) {
    std::string echoed(source.substr(0, kMaxEchoedExpression));
    writeLocked(c, frame(MessageType::kError, static_cast<int>(offset),
                         "Error compiling '" + echoed + "', " + message));
    return;
  }
  // A repeated id replaces the expression it had.
  size_t heldBytes = 0;
  ivy::PeerExpression* replaced = nullptr;
  for (ivy::PeerExpression& e : c.expressions) {
    if (e.id == id)
      replaced = &e;
    else
      heldBytes += e.expression->source().size();
  }
  if (heldBytes + source.size() > ivy::kMaxExpressionBytesPerPeer) {
    writeLocked(c, frame(MessageType::kError, id,
                         "Too many expressions: at most " +
                             std::to_string(ivy::kMaxExpressionBytesPerPeer) +
                             " bytes of expression text per peer; this one is ignored"));
    return;
  }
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
  for (const ConnectionPtr& other : connections_) {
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
    for (const ConnectionPtr& kept : connections_)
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
  std::unique_lock<std::shared_mutex> exclusive(connectionsMutex_);
  std::scoped_lock both(loser.mutex, winner.mutex);
  loser.live = false;
  // The winner is the newer one here only when its own expressions have not arrived yet: it
  // takes the loser's, which are the same agent's, so no text is missed meanwhile.
  if (winner.expressions.empty()) winner.expressions = std::move(loser.expressions);
  loser.expressions.clear();
  if (loser.reportsPeer) {
    winner.reportsPeer = true;
    winner.reportedAs = loser.reportedAs;
    loser.reportsPeer = false;
    loser.reportedAs.reset();
  }
  shutWriteWhenFlushed(loser);
}

void Ivy::Impl::suspend(PeerConnection& claimant, PeerConnection& verified) {
  trace("%s:%d is named by an accepted connection too; it must close ours to be believed",
        verified.host.c_str(), verified.remotePort);
  claimant.twin = std::weak_ptr<PeerConnection>();
  for (const ConnectionPtr& kept : connections_)
    if (kept.get() == &verified) claimant.twin = kept;
  claimant.twinDeadline = Clock::now() + ivy::kHandshakeTime;
  // The same agent's expressions, so that no text is missed before its own arrive. Only this
  // thread changes expressions, so they are read here without the lock.
  std::vector<ivy::PeerExpression> copies;
  for (const ivy::PeerExpression& e : claimant.expressions) {
    size_t offset = 0;
    std::string message;
    auto copy = ivy::Expression::compile(e.expression->source(), offset, message);
    if (copy) copies.push_back(ivy::PeerExpression{e.id, std::move(copy)});
  }
  // As in retire(): no send may reach the claimant's expressions and their copies both.
  std::unique_lock<std::shared_mutex> exclusive(connectionsMutex_);
  std::scoped_lock both(claimant.mutex, verified.mutex);
  claimant.live = false;
  if (verified.expressions.empty()) verified.expressions = std::move(copies);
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
  for (const ConnectionPtr& claimant : connections_) {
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
      std::unique_lock<std::shared_mutex> exclusive(connectionsMutex_);
      std::scoped_lock both(claimant->mutex, verified.mutex);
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
    std::lock_guard<std::mutex> guard(c.mutex);
    c.reportsPeer = true;
    c.reportedAs = c.identity;
    // Sent from here, not from the delivery thread, so that it goes out at once even while a
    // callback runs for seconds.
    bool groupRefused = false;
    if (!readyMessage_.empty()) routeLocked(c, readyMessage_, groupRefused);
  }
  DeliveryEvent event;
  event.kind = DeliveryEvent::Kind::kConnected;
  event.generation = generation_.load(std::memory_order_relaxed);
  event.peer = c.identity;
  pending_.push_back(std::move(event));
  trace("%s connected from %s:%d", c.identity->name().c_str(), c.host.c_str(), c.remotePort);
}

void Ivy::Impl::onPong(int id) {
  {
    std::lock_guard<std::mutex> lock(pingMutex_);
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
}

void Ivy::Impl::die() {
  leaveBus();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    hook = dieHook_;
  }
  if (!hook) std::exit(0);
  hook();
}

void Ivy::Impl::protocolError(PeerConnection& c, const std::string& text) {
  trace("%s: %s; closing", c.host.c_str(), text.c_str());
  reportGone(c);
  c.stage = PeerConnection::Stage::kClosing;
  c.deadline = Clock::now() + kLingerTime;
  std::lock_guard<std::mutex> guard(c.mutex);
  c.live = false;
  writeLocked(c, frame(MessageType::kError, 0, text));
  shutWriteWhenFlushed(c);
}

void Ivy::Impl::reportGone(PeerConnection& c) {
  if (!c.reportsPeer) return;
  c.reportsPeer = false;
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    c.reportedAs.reset();
  }
  DeliveryEvent event;
  event.kind = DeliveryEvent::Kind::kDisconnected;
  event.generation = generation_.load(std::memory_order_relaxed);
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
  std::lock_guard<std::mutex> guard(c.mutex);
  c.live = c.writable = false;
}

void Ivy::Impl::removeClosed() {
  bool any = std::any_of(connections_.begin(), connections_.end(), [](const ConnectionPtr& c) {
    return c->stage == PeerConnection::Stage::kClosed;
  });
  if (!any) return;
  std::unique_lock<std::shared_mutex> lock(connectionsMutex_);
  std::erase_if(connections_,
                [](const ConnectionPtr& c) { return c->stage == PeerConnection::Stage::kClosed; });
}

// ---------------------------------------------------------------------------------------------
// The delivery thread

void Ivy::Impl::deliveryLoop() {
  deliveryThreadId_ = std::this_thread::get_id();
  std::vector<DeliveryEvent> batch;
  while (queue_.take(batch)) {
    for (DeliveryEvent& event : batch) {
      bool current;
      {
        std::lock_guard<std::mutex> delivering(deliveringMutex_);
        current = event.generation == generation_.load(std::memory_order_relaxed);
        if (current) deliveringGeneration_ = event.generation;
      }
      if (current) {
        deliver(event);
        {
          std::lock_guard<std::mutex> delivering(deliveringMutex_);
          deliveringGeneration_ = 0;
        }
        deliveringDone_.notify_all();
      }
      if (queue_.release(event)) ivy::signalWakeup(wakeFd_);
    }
  }
}

void Ivy::Impl::deliver(DeliveryEvent& event) {
  switch (event.kind) {
    case DeliveryEvent::Kind::kConnected:
      if (appCallback_) appCallback_->OnApplicationConnected(event.peer.get());
      break;
    case DeliveryEvent::Kind::kDisconnected:
      if (appCallback_) appCallback_->OnApplicationDisconnected(event.peer.get());
      break;
    case DeliveryEvent::Kind::kMessage: {
      IvyMessageCallback* callback = nullptr;
      {
        std::lock_guard<std::mutex> lock(bindingsMutex_);
        auto found = bindings_.find(event.id);
        if (found != bindings_.end()) callback = found->second.callback;
      }
      if (callback == nullptr) break;  // not, or no longer, bound
      // The fields, each ended by 0x03 (a last one without it still counts), become C strings
      // in place.
      std::vector<const char*> argv;
      std::string& body = event.body;
      size_t start = 0;
      while (start < body.size()) {
        size_t end = body.find(ivy::kFieldEnd, start);
        if (end == std::string::npos) end = body.size();
        argv.push_back(body.data() + start);
        if (end < body.size()) body[end] = '\0';
        start = end + 1;
      }
      argv.push_back(nullptr);
      callback->OnMessage(event.peer.get(), static_cast<int>(argv.size() - 1), argv.data());
      break;
    }
    case DeliveryEvent::Kind::kDirect: {
      std::function<void(IvyPeer*, int, const char*)> hook;
      {
        std::lock_guard<std::mutex> lock(hooksMutex_);
        hook = directHook_;
      }
      if (hook) hook(event.peer.get(), event.id, event.body.c_str());
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The public class

Ivy::Ivy(const char* appName, const char* readyMessage, IvyApplicationCallback* callback, bool flag)
    : impl_(new Impl(appName, readyMessage, callback, flag)) {}

// Waits for a callback that runs now. Destroyed from a callback itself, the bus leaves its state
// to the delivery thread, which ends after that callback: it is never freed under it.
Ivy::~Ivy() {
  if (impl_->shutdown()) delete impl_;
}

void Ivy::start(const char* busAddress) { impl_->start(busAddress); }
void Ivy::stop() { impl_->stop(); }
int Ivy::BindMsg(const char* regexp, IvyMessageCallback* callback) {
  return impl_->bindMsg(regexp, callback);
}
void Ivy::UnbindMsg(int id) { impl_->unbindMsg(id); }

int Ivy::SendMsg(const char* format, ...) {
  if (format == nullptr) return 0;
  char small[512];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) return 0;
  if (static_cast<size_t>(length) < sizeof small) return impl_->sendText({small, size_t(length)});
  std::string text(static_cast<size_t>(length), '\0');
  va_start(args, format);
  vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return impl_->sendText(text);
}

int Ivy::SendDirectMsg(const char* peerName, int id, const char* text) {
  std::string_view body = text ? text : "";
  if (body.find('\n') != std::string_view::npos || body.size() > ivy::kMaxBodyBytes) return 0;
  return impl_->sendToNamed(peerName, frame(MessageType::kDirectMsg, id, body));
}

int Ivy::SendDieMsg(const char* peerName) {
  return impl_->sendToNamed(peerName, frame(MessageType::kDie, 0, {}));
}

int64_t Ivy::Ping(const char* peerName, int timeoutMs) { return impl_->ping(peerName, timeoutMs); }
std::vector<std::string> Ivy::peerNames() const { return impl_->peerNames(); }
std::vector<IvyPeerSubscriptions> Ivy::peerSubscriptions() const {
  return impl_->peerSubscriptions();
}
void Ivy::setDieHook(std::function<void()> hook) { impl_->setDieHook(std::move(hook)); }
void Ivy::setDirectMessageHook(std::function<void(IvyPeer*, int, const char*)> hook) {
  impl_->setDirectHook(std::move(hook));
}
std::string Ivy::lastError() const { return impl_->lastError(); }
