// The bus object behind Ivy: its state and who owns it. The work is spread by responsibility:
//   bus_lifecycle.cpp  start(), stop(), the end of the threads (the caller's thread)
//   io_loop.cpp        the I/O thread's poll loop: hellos, accepts, reads, frames, Die, leaving
//   peer_table.cpp     the connections: identification, the duplicate rule, closing, reports
//   router.cpp         subscriptions both ways and sending (any thread), urgent callbacks (the
//                      thread serving the sockets), counting and dropping a binding's queued
//                      messages
//   delivery.cpp       the delivery thread, which runs the callbacks one at a time and serves
//                      the sockets between them
//   ivy.cpp            the public class, forwarding here
//
// Threads: one I/O thread (a poll loop over the hello socket, the TCP listener, every peer
// connection and a wake-up descriptor) and one delivery thread that runs the callbacks, joined by
// a bounded queue. Between callbacks the delivery thread serves the sockets itself (handOver_).
// Locks, always taken in this order and never held while a user callback runs:
//   bindingsMutex_ > connectionsMutex_ > a connection's mutex > queue, ping and error mutexes,
//   and bindingsMutex_ > deliveringMutex_; the hand-over's mutex is taken with no other held.
// The Impl is never freed while one of its threads may still run, and the library keeps nothing
// with static storage that a thread uses, so a process may end at any moment, a callback
// running or not.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bus_address.h"
#include "delivery_queue.h"
#include "frame_codec.h"
#include "hello.h"
#include "ivy/Ivy.h"
#include "peer_connection.h"
#include "socket_io.h"
#include "thread_annotations.h"

namespace ivy {

using Clock = std::chrono::steady_clock;

// How long a closing or duplicate connection may linger for its last bytes in either direction.
inline constexpr auto kLingerTime = std::chrono::seconds(2);
// An expression echoed in an Error is cut here, so that the Error stays a line any peer accepts.
inline constexpr size_t kMaxEchoedExpression = 4096;
// At most; fewer when the process's descriptor limit is lower (connectionLimit()).
inline constexpr size_t kMaxConnections = 1024;
inline constexpr size_t kMaxDeferredHellos = 64;
// A peer whose program stops answering (stopped, frozen, in a long callback) while its kernel
// still answers TCP is kept: what it is owed waits in its outbox, within kMaxOutboxBytes and the
// bus's bound, and goes out in order once it reads again (a standard agent keeps such a peer,
// and never connects again to one that dropped it). A host that cannot be reached any more is
// noticed by TCP itself (keepalive and a bound on unacknowledged data, see tuneConnection()).
// While an agent has no connection at all it sends its hello again after 1, 2, 4, then every
// 8 s, so that it is found even when its first hello was lost (it started during a partition,
// or before its network was up). An agent with any peer never repeats it: a standard agent
// takes each hello it hears as a new agent to connect to.
inline constexpr auto kFirstHelloRepeat = std::chrono::seconds(1);
inline constexpr auto kMaxHelloRepeat = std::chrono::seconds(8);

inline int type(MessageType t) { return static_cast<int>(t); }

inline std::string frame(MessageType t, int id, std::string_view body) {
  std::string out;
  appendFrame(out, type(t), id, body);
  return out;
}

// Message numbers (see Ivy::DroppedMsgs): the last received, the last whose callback began or
// that was passed over, and the last dropped. Shared by the bindings numbered together.
struct MsgCounts {
  uint64_t received = 0;
  uint64_t started = 0;
  uint64_t droppedThrough = 0;
};

struct Binding {
  std::string source;
  IvyMessageCallback* callback;
  bool urgent = false;
  std::shared_ptr<MsgCounts> counts = std::make_shared<MsgCounts>();
};

// Which thread serves the sockets of a run: the I/O thread, or the delivery thread while it has
// no callback to run, so that a lone message wakes only the thread that runs its callback. The
// holder alone runs the poll loop's passes and owns what they change (the connections, the
// pass's events, the push-back, a Die being handled): holding them is a capability that clang
// checks (-Wthread-safety). The functions below that take, lend and give them back acquire and
// release it; they move one small state machine, under its own mutex, which orders one holder's
// work before the next's.
//
// States:
//   kOver            no run: before the first, and while the I/O thread leaves the bus
//   kIoServes        the I/O thread runs the passes
//   kFree            nobody does: the delivery thread runs callbacks, the I/O thread sleeps on
//                    its doorbell, which rings kLendTime after the sockets were freed at the latest
//   kDeliveryServes  the delivery thread runs the passes
//
// Transitions (I: the I/O thread, D: the delivery thread, any: any thread):
// clang-format off
//   state            event                                   next             on the way
//   kOver            prepareRun (start())                    kOver            not ending, no request
//   kOver            beginRun (I)                            kIoServes
//   kIoServes        deliveryBorrow (D)                      kIoServes        request noted, pass woken
//   kIoServes        ioPassEnded, request, nothing queued    kFree            alarm by +kLendTime, D nudged
//   kIoServes        ioPassEnded, request, events queued     kIoServes        request dropped (D asks again)
//   kIoServes        ioPassEnded, no request                 kIoServes
//   kFree            deliveryBorrow (D)                      kDeliveryServes  take-now cleared
//   kFree            deliveryTakeFree (D, after a callback)  kDeliveryServes  it writes what it sent
//   kDeliveryServes  deliveryGiveBackFree (D)                kFree            alarm by the free's end
//   kFree            ioTake: free kLendTime, take-now, end   kIoServes        take-now cleared
//   kFree            ioTake, earlier                         kFree            alarm by this free's end
//   kDeliveryServes  ioTake (I)                              kDeliveryServes  I sleeps
//   kDeliveryServes  deliveryReturn (D), events to run       kFree            alarm by +kLendTime
//   kDeliveryServes  deliveryReturn (D), burst/failure/end   kFree            take-now, I rung
//   kFree            askIoNow (a thread's frames wait)       kFree            take-now, I rung
//   any              requestEnd (any: stop, Die, failure)    same             ending; I and pass woken
//   kIoServes        endRun (I, after leaving the bus)       kOver
// clang-format on
// deliveryBorrow is refused (false) in kOver and once the run is ending. A set alarm that fires
// sooner than asked is left alone: setting one costs more than the rest of a hand-over, so while
// messages flow the I/O thread wakes about once per kLendTime, and on a quiet bus never.
class CAPABILITY("the sockets") SocketsHandOver {
 public:
  enum class State { kOver, kIoServes, kFree, kDeliveryServes };
  // How long a callback may hold the sockets free before the I/O thread serves them: so long a
  // callback holds back no ping, hello, urgent message or Die.
  static constexpr auto kLendTime = std::chrono::microseconds(100);

  // `passWakeUp` ends a pass's wait, `ioDoorbell` the I/O thread's sleep; `nudgeDelivery` ends
  // the delivery thread's wait for events.
  SocketsHandOver(WakeUp& passWakeUp, Doorbell& ioDoorbell, std::function<void()> nudgeDelivery)
      : passWakeUp_(passWakeUp),
        ioDoorbell_(ioDoorbell),
        nudgeDelivery_(std::move(nudgeDelivery)) {}

  // start(), before the I/O thread runs: a stop() may follow at once, before beginRun().
  void prepareRun();
  // I/O thread. A run begins with it serving them.
  void beginRun();
  // Returns once the I/O thread holds them; false when the run is ending (held all the same, to
  // leave the bus).
  bool ioTake() ACQUIRE();
  // The end of an I/O pass: lends them when the delivery thread asked and has nothing queued.
  // Released here for the analysis; the next ioTake() returns at once when they were kept.
  void ioPassEnded(bool eventsQueued) RELEASE();
  void endRun() RELEASE();

  // Delivery thread, with no callback to run: true when it holds them now. Otherwise its request
  // is noted and the I/O thread lends them at the end of its pass.
  bool deliveryBorrow() TRY_ACQUIRE(true);
  // After a callback: takes them only if nobody serves them, to write what it sent, then gives
  // them back free as they were (the I/O thread's alarm still due by the free's end).
  bool deliveryTakeFree() TRY_ACQUIRE(true);
  void deliveryGiveBackFree() RELEASE();
  // It has events to deliver: it frees them. `atOnce`: the I/O thread takes them now (a burst, a
  // failed pass, the end of the run) rather than after kLendTime.
  void deliveryReturn(bool atOnce) RELEASE();

  // Any thread: frames wait to be written, the holder must see them now (the pass's wait is
  // ended by the caller).
  void askIoNow();
  void requestEnd();
  // The calling thread is the delivery thread serving them (exact for that thread only).
  bool deliveryServes() const {
    return state_.load(std::memory_order_acquire) == State::kDeliveryServes;
  }
  // Before the I/O thread starts and after it has ended, the caller of start() holds them.
  void assertHeldWhileNoRun() const ASSERT_CAPABILITY(this) {}

 private:
  void setAlarmLocked(Clock::time_point due) REQUIRES(mutex_);
  void enterLocked(State next) REQUIRES(mutex_) {
    stateLocked_ = next;
    state_.store(next, std::memory_order_seq_cst);
  }

  WakeUp& passWakeUp_;
  Doorbell& ioDoorbell_;
  std::function<void()> nudgeDelivery_;
  Mutex mutex_;
  State stateLocked_ GUARDED_BY(mutex_) = State::kOver;
  std::atomic<State> state_{State::kOver};  // stateLocked_, for readers without the mutex
  bool deliveryAsked_ GUARDED_BY(mutex_) = false;
  bool ending_ GUARDED_BY(mutex_) = false;
  Clock::time_point freeSince_ GUARDED_BY(mutex_){};
  Clock::time_point alarmDue_ GUARDED_BY(mutex_){};
  std::atomic<bool> takeNow_{false};
};

}  // namespace ivy

class Ivy::Impl {
 public:
  Impl(const char* appName, const char* readyMessage, IvyApplicationCallback* callback,
       bool verbose)
      : appName_(appName ? appName : ""),
        readyMessage_(readyMessage ? readyMessage : ""),
        appCallback_(callback),
        verbose_(verbose) {}
  ~Impl() = default;  // both threads have ended (shutdown())

  // bus_lifecycle.cpp
  void start(const char* busAddress);
  // True when no callback of the run ended runs any more (the calling one aside).
  bool stop();
  // Ends the threads; false when the delivery thread cannot be joined now (called from it, or
  // inside a callback), in which case the Impl must be left alive.
  bool shutdown();
  void setDieHook(std::function<void()> hook);
  void setDirectHook(std::function<void(IvyPeer*, int, const char*)> hook);
  std::string lastError();

  // router.cpp
  int bindMsg(const char* regexp, IvyMessageCallback* callback, bool urgent = false,
              int numberedWith = -1);
  // True when no call of that binding runs any more (the calling one aside).
  bool unbindMsg(int id);
  Ivy::DroppedMsgs dropQueued(int id);
  uint64_t queuedCount(int id);
  uint64_t deliveringNumber() const;
  int sendText(std::string_view text);
  int sendToNamed(const char* peerName, const std::string& frames);
  int64_t ping(const char* peerName, int timeoutMs);
  std::vector<std::string> peerNames();
  std::vector<IvyPeerSubscriptions> peerSubscriptions();

 private:
  using ConnectionPtr = std::shared_ptr<ivy::PeerConnection>;
  using PeerConnection = ivy::PeerConnection;
  using Clock = ivy::Clock;

  // bus_lifecycle.cpp, any thread.
  void recordError(std::string text);
  void trace(const char* format, ...) IVY_PRINTF_FORMAT(2, 3);
  // What the calling thread is to this bus, which sets what a call made on it may wait for.
  enum class Role {
    kOther,            // a thread of the program's own (or another bus's callback)
    kIo,               // the I/O thread: serving the sockets, an urgent callback it runs
    kServingDelivery,  // the delivery thread serving the sockets: an urgent callback it runs
    kCallback,         // the delivery thread outside its passes: a message, connection or
                       // direct-message callback
    kDieHook,          // the I/O thread running the die hook, after it left the bus
  };
  Role role() const;
  // The caller must never wait for a message callback (an urgent callback or the die hook).
  bool mustNotWaitForCallbacks(Role r) const {
    return r == Role::kIo || r == Role::kServingDelivery || r == Role::kDieHook;
  }
  void closeSockets() REQUIRES(handOver_);
  // Advances generation_ so that no event of the current start() reaches a callback from now
  // on, and passes over the messages numbered so far (QueuedMsgs counts only what can still be
  // delivered); returns the generation it ended.
  uint64_t endGeneration();
  // A callback of generation `ended` or earlier runs now on the delivery thread.
  bool callbackOfRunRunning(uint64_t ended);

  // router.cpp. Sending, any thread; requires the connection's mutex.
  int routeLocked(PeerConnection& c, std::string_view text, bool& groupRefused, bool gather = false)
      REQUIRES(c.mutex);
  bool writeLocked(PeerConnection& c, std::string_view frames, bool gather = false)
      REQUIRES(c.mutex);
  void reportCutShort(PeerConnection& c, ivy::PeerExpression& e, ivy::MatchResult result)
      REQUIRES(c.mutex);
  // The holder of the sockets: a peer's subscription arrived.
  void onExpression(PeerConnection& c, int id, std::string_view source) REQUIRES(handOver_);
  // The holder: a message for one of our bindings; an urgent binding's callback runs now, any
  // other is numbered and joins the pass's events.
  void onMessage(PeerConnection& c, ivy::DeliveryEvent event) REQUIRES(handOver_);

  // io_loop.cpp: the I/O thread, or the delivery thread while it holds the sockets.
  void ioLoop();
  // One pass of the poll loop, by whichever thread holds the sockets; false when poll failed.
  // For the delivery thread it ends before the wait when it has events to deliver.
  bool servePass(bool byDelivery) REQUIRES(handOver_);
  int pollTimeout(Clock::time_point now) REQUIRES(handOver_);
  void readHellos() REQUIRES(handOver_);
  void onHello(uint32_t sourceIp, const ivy::Hello& hello) REQUIRES(handOver_);
  void deferHello(uint32_t sourceIp, const ivy::Hello& hello) REQUIRES(handOver_);
  void retryDeferredHellos() REQUIRES(handOver_);
  void acceptAll() REQUIRES(handOver_);
  void onConnectDone(PeerConnection& c) REQUIRES(handOver_);
  void sendHandshake(PeerConnection& c) REQUIRES(handOver_);
  void onWritable(PeerConnection& c) REQUIRES(handOver_);
  void shutWriteWhenFlushed(PeerConnection& c) REQUIRES(c.mutex);
  void readFrom(PeerConnection& c) REQUIRES(handOver_);
  bool holdsDie(PeerConnection& c) REQUIRES(handOver_);
  // The queue is full and this peer is one that fills it: its frames wait unparsed.
  bool heldBack(const PeerConnection& c) const REQUIRES(handOver_) {
    return paused_ && queue_.holdsBack(*c.queued);
  }
  void parseFrames(PeerConnection& c) REQUIRES(handOver_);
  void onFrame(PeerConnection& c, const ivy::Frame& f) REQUIRES(handOver_);
  void onPong(int id);
  void repeatHelloWhileAlone(Clock::time_point now) REQUIRES(handOver_);
  void onDie() REQUIRES(handOver_);
  void runDieHook();
  void protocolError(PeerConnection& c, const std::string& text) REQUIRES(handOver_);
  void leaveBus() REQUIRES(handOver_);

  // peer_table.cpp, the holder of the sockets.
  void addConnection(const ConnectionPtr& c) REQUIRES(handOver_);
  void onIdentification(PeerConnection& c, int port, std::string_view name) REQUIRES(handOver_);
  void retire(PeerConnection& loser, PeerConnection& winner) REQUIRES(handOver_);
  void suspend(PeerConnection& claimant, PeerConnection& verified) REQUIRES(handOver_);
  void promoteTwinOf(PeerConnection& verified) REQUIRES(handOver_);
  void onEndRegexp(PeerConnection& c) REQUIRES(handOver_);
  void closeConnection(PeerConnection& c, const char* why) REQUIRES(handOver_);
  void reportGone(PeerConnection& c) REQUIRES(handOver_);
  void removeClosed() REQUIRES(handOver_);
  void dropLargestHolder() REQUIRES(handOver_);

  // delivery.cpp, delivery thread.
  void deliveryLoop();
  // Serves the sockets until it has events to deliver, which it swaps into `batch`; then gives
  // the sockets back.
  void serveWhileIdle(std::vector<ivy::DeliveryEvent>& batch) RELEASE(handOver_);
  void deliverAll(std::vector<ivy::DeliveryEvent>& batch, bool queued);
  // After a callback that sent frames which wait in outboxes: they are written now.
  void flushGathered();
  void writeWaiting() REQUIRES(handOver_);
  bool gatheredInCallback_ = false;  // the delivery thread's own
  // Under the delivering lock: false when the event is of an ended start() or its binding is
  // gone or it was dropped; otherwise marks it as being delivered and, for a message, gives its
  // callback.
  bool beginDelivery(const ivy::DeliveryEvent& event, IvyMessageCallback*& callback);
  void deliver(ivy::DeliveryEvent& event, IvyMessageCallback* callback);

  // Set at construction. The socket library is ready first and ends last.
  ivy::SocketLibrary socketLibrary_;
  const std::string appName_;
  const std::string readyMessage_;
  IvyApplicationCallback* const appCallback_;
  const bool verbose_;

  // Life cycle; guarded by lifecycleMutex_, which the library's threads never take.
  ivy::Mutex lifecycleMutex_;
  std::thread ioThread_ GUARDED_BY(lifecycleMutex_);
  std::thread deliveryThread_ GUARDED_BY(lifecycleMutex_);
  bool running_ GUARDED_BY(lifecycleMutex_) = false;
  std::atomic<std::thread::id> ioThreadId_{};
  std::atomic<std::thread::id> deliveryThreadId_{};
  std::atomic<bool> inDieHook_{false};  // the I/O thread runs the die hook
  std::atomic<bool> stopRequested_{false};
  // The start() whose events the delivery thread hands to callbacks. start() and stop() both
  // advance it, so the events of a run that stop() has ended never match it again.
  std::atomic<uint64_t> generation_{0};
  // The start() whose event the delivery thread is handing to a callback now, 0 when none, and
  // the binding it calls, -1 when none; lets stop() and UnbindMsg() wait until that call has
  // returned.
  ivy::Mutex deliveringMutex_;
  std::condition_variable deliveringDone_;
  uint64_t deliveringGeneration_ GUARDED_BY(deliveringMutex_) = 0;
  int deliveringBinding_ GUARDED_BY(deliveringMutex_) = -1;
  int urgentBinding_ GUARDED_BY(deliveringMutex_) = -1;  // whose callback the sockets' holder runs
  std::atomic<uint64_t> deliveringNumber_{0};  // the delivery thread's, read from its callbacks
  std::atomic<int64_t> lastSendEnd_{0};        // when the last SendMsg returned, in Clock ticks

  // The wake-ups: wakeUp_ ends a pass's wait (whoever serves the sockets polls it), ioDoorbell_
  // ends the I/O thread's sleep while it does not hold them. Opened by the first start(), closed
  // with the object.
  ivy::WakeUp wakeUp_;
  ivy::Doorbell ioDoorbell_;
  static constexpr size_t kBurstEvents = 16;
  ivy::SocketsHandOver handOver_{wakeUp_, ioDoorbell_, [this] { queue_.nudge(); }};

  // The holder of the sockets'. start() writes them before the I/O thread runs.
  uint64_t runGeneration_ = 0;  // what its events carry
  bool dieRequested_ GUARDED_BY(handOver_) = false;
  Clock::time_point acceptPausedUntil_ GUARDED_BY(handOver_){};
  // Hellos that found no free slot, newest last; tried again when one frees.
  struct DeferredHello {
    uint32_t sourceIp;
    ivy::Hello hello;
  };
  std::deque<DeferredHello> deferredHellos_ GUARDED_BY(handOver_);
  // How many connections the descriptor limit leaves room for; set by start().
  size_t connectionLimit_ = ivy::kMaxConnections;
  // The queue is full, frames are read but not parsed.
  bool paused_ GUARDED_BY(handOver_) = false;
  std::vector<ivy::DeliveryEvent> pending_ GUARDED_BY(handOver_);  // the events of the current pass
  Clock::time_point nextHello_
      GUARDED_BY(handOver_){};  // while alone: when the hello goes out again
  Clock::duration helloInterval_ GUARDED_BY(handOver_){};

  // Sockets: written by start() before the I/O thread runs, then the holder's.
  ivy::BusAddress bus_;
  ivy::Socket helloFd_ = ivy::kNoSocket;
  ivy::Socket listenFd_ = ivy::kNoSocket;
  ivy::Poller poller_;  // the holder's, reused by each pass
  int listenPort_ = 0;
  std::string agentId_;

  ivy::Mutex bindingsMutex_;
  std::map<int, ivy::Binding> bindings_ GUARDED_BY(bindingsMutex_);
  int nextBindingId_ GUARDED_BY(bindingsMutex_) = 0;

  // What every connection holds, together; each connection counts its own part in it (and so
  // this outlives them).
  ivy::BusMemory memory_;
  // Changed by the I/O thread only, under the exclusive lock; read by senders under the shared
  // lock and by the I/O thread without it, through ownConnections().
  ivy::SharedMutex connectionsMutex_;
  std::vector<ConnectionPtr> connections_ GUARDED_BY(connectionsMutex_);
  // The holder of the sockets alone changes the list, so it reads it without the lock.
  const std::vector<ConnectionPtr>& ownConnections() const
      REQUIRES(handOver_) NO_THREAD_SAFETY_ANALYSIS {
    return connections_;
  }

  // The I/O thread pushes, the delivery thread takes.
  ivy::DeliveryQueue queue_;

  ivy::Mutex hooksMutex_;
  std::function<void()> dieHook_ GUARDED_BY(hooksMutex_);
  std::function<void(IvyPeer*, int, const char*)> directHook_ GUARDED_BY(hooksMutex_);

  ivy::Mutex errorMutex_;
  std::string lastError_ GUARDED_BY(errorMutex_);

  struct PendingPing {
    Clock::time_point sent;
    Clock::time_point answered;
    bool done = false;
  };
  ivy::Mutex pingMutex_;
  std::condition_variable pingAnswered_;
  std::map<int, PendingPing> pings_ GUARDED_BY(pingMutex_);
  int nextPingId_ GUARDED_BY(pingMutex_) = 1;
};
