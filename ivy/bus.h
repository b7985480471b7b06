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
// a bounded queue. Between callbacks the delivery thread serves the sockets itself (sockets_).
// Locks, always taken in this order and never held while a user callback runs:
//   bindingsMutex_ > connectionsMutex_ > a connection's mutex > queue, ping and error mutexes,
//   and bindingsMutex_ > deliveringMutex_; socketsMutex_ is taken with no other held.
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
// Liveness of a peer whose kernel still answers TCP but whose program does not (stopped,
// frozen), or whose host cannot be reached: heard from in none of kQuietBeforePing, it is sent
// a Ping, which every agent answers at once; still silent kLivenessLimit after it was last
// heard, it is taken for gone and its connection closed. At least 30 s, so that a partition of
// a few seconds heals without dropping anyone (TCP resends what it lost).
inline constexpr auto kQuietBeforePing = std::chrono::seconds(10);
inline constexpr auto kLivenessLimit = std::chrono::seconds(30);
// The id of those Pings; the program's own Pings count from 1.
inline constexpr int kLivenessPingId = 0;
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

}  // namespace ivy

class Ivy::Impl {
 public:
  Impl(const char* appName, const char* readyMessage, IvyApplicationCallback* callback,
       bool verbose)
      : appName_(appName ? appName : ""),
        readyMessage_(readyMessage ? readyMessage : ""),
        appCallback_(callback),
        verbose_(verbose) {}
  ~Impl();  // closes the wake-up descriptors; both threads have ended (shutdown())

  // bus_lifecycle.cpp
  void start(const char* busAddress);
  void stop();
  // Ends the threads; false when the delivery thread cannot be joined now (called from it, or
  // inside a callback), in which case the Impl must be left alive.
  bool shutdown();
  void setDieHook(std::function<void()> hook);
  void setDirectHook(std::function<void(IvyPeer*, int, const char*)> hook);
  std::string lastError();

  // router.cpp
  int bindMsg(const char* regexp, IvyMessageCallback* callback, bool urgent = false,
              int numberedWith = -1);
  void unbindMsg(int id);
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
  void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The I/O thread, or the delivery thread while it serves the sockets: the thread that must
  // not wait for a callback nor for the end of the run.
  bool onIoThread() const {
    std::thread::id self = std::this_thread::get_id();
    return self == ioThreadId_.load() ||
           (deliveryServes_.load(std::memory_order_relaxed) && self == deliveryThreadId_.load());
  }
  void closeSockets();
  // Advances generation_ so that no event of the current start() reaches a callback from now
  // on; returns the generation it ended.
  uint64_t endGeneration();

  // router.cpp. Sending, any thread; requires the connection's mutex.
  int routeLocked(PeerConnection& c, std::string_view text, bool& groupRefused, bool gather = false)
      REQUIRES(c.mutex);
  bool writeLocked(PeerConnection& c, std::string_view frames, bool gather = false)
      REQUIRES(c.mutex);
  void reportCutShort(PeerConnection& c, ivy::PeerExpression& e, ivy::MatchResult result)
      REQUIRES(c.mutex);
  // I/O thread: a peer's subscription arrived.
  void onExpression(PeerConnection& c, int id, std::string_view source);
  // I/O thread: a message for one of our bindings; an urgent binding's callback runs now, any
  // other is numbered and joins the pass's events.
  void onMessage(PeerConnection& c, ivy::DeliveryEvent event);

  // io_loop.cpp, I/O thread.
  void ioLoop();
  void serve();  // the poll loop, until stop() or a Die
  // Waits until the sockets are this thread's to serve; false once the run ends (stop(), a Die,
  // a failed poll), the delivery thread having left them.
  bool takeSockets();
  // One pass of the poll loop, by whichever thread holds the sockets; false when poll failed.
  // For the delivery thread it ends before the wait when it has events to deliver.
  bool servePass(bool byDelivery);
  int pollTimeout(Clock::time_point now);
  void readHellos();
  void onHello(uint32_t sourceIp, const ivy::Hello& hello);
  void deferHello(uint32_t sourceIp, const ivy::Hello& hello);
  void retryDeferredHellos();
  void acceptAll();
  void onConnectDone(PeerConnection& c);
  void sendHandshake(PeerConnection& c);
  void onWritable(PeerConnection& c);
  void shutWriteWhenFlushed(PeerConnection& c) REQUIRES(c.mutex);
  void readFrom(PeerConnection& c);
  bool holdsDie(PeerConnection& c);
  // The queue is full and this peer is one that fills it: its frames wait unparsed.
  bool heldBack(const PeerConnection& c) const { return paused_ && queue_.holdsBack(*c.queued); }
  void parseFrames(PeerConnection& c);
  void onFrame(PeerConnection& c, const ivy::Frame& f);
  void onPong(int id);
  void checkLiveness(Clock::time_point now);
  void repeatHelloWhileAlone(Clock::time_point now);
  void onDie();
  void die();
  void protocolError(PeerConnection& c, const std::string& text);
  void leaveBus();

  // peer_table.cpp, I/O thread.
  void addConnection(const ConnectionPtr& c);
  void onIdentification(PeerConnection& c, int port, std::string_view name);
  void retire(PeerConnection& loser, PeerConnection& winner);
  void suspend(PeerConnection& claimant, PeerConnection& verified);
  void promoteTwinOf(PeerConnection& verified);
  void onEndRegexp(PeerConnection& c);
  void closeConnection(PeerConnection& c, const char* why);
  void reportGone(PeerConnection& c);
  void removeClosed();
  void dropLargestHolder();

  // delivery.cpp, delivery thread.
  void deliveryLoop();
  // Between callbacks: the sockets become the delivery thread's when the I/O thread has lent
  // them, so that the thread a message wakes is the one that runs its callback.
  bool borrowSockets();
  void serveWhileIdle(std::vector<ivy::DeliveryEvent>& batch);
  // `now`: the I/O thread takes them at once rather than after kLendTime.
  void returnSockets(bool failed, bool now);
  void deliverAll(std::vector<ivy::DeliveryEvent>& batch, bool queued);
  // Under the delivering lock: false when the event is of an ended start() or its binding is
  // gone or it was dropped; otherwise marks it as being delivered and, for a message, gives its
  // callback.
  bool beginDelivery(const ivy::DeliveryEvent& event, IvyMessageCallback*& callback);
  void deliver(ivy::DeliveryEvent& event, IvyMessageCallback* callback);

  // Set at construction.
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

  // Who serves the sockets now. The I/O thread owns them for the run; while the delivery thread
  // has no callback to run it serves them itself (kDelivery), and while it runs callbacks they
  // are free (kFree): the I/O thread takes them back after kLendTime, so a long callback holds
  // back no I/O. Whoever holds them owns the state marked "I/O thread" below; handing them over
  // under socketsMutex_ orders one holder's work before the next's.
  enum class SocketsHolder { kIo, kFree, kDelivery };
  static constexpr auto kLendTime = std::chrono::microseconds(200);
  static constexpr size_t kBurstEvents = 16;
  ivy::Mutex socketsMutex_;
  SocketsHolder sockets_ GUARDED_BY(socketsMutex_) = SocketsHolder::kIo;
  bool serving_ GUARDED_BY(socketsMutex_) = false;  // an I/O thread serves this start()
  bool ioFailed_ GUARDED_BY(socketsMutex_) = false;
  Clock::time_point freeSince_ GUARDED_BY(socketsMutex_){};
  Clock::time_point lendTimerDue_ GUARDED_BY(socketsMutex_){};  // when lendTimerFd_ fires
  std::atomic<bool> deliveryWantsSockets_{false};
  std::atomic<bool> deliveryServes_{false};  // written by the delivery thread only

  // I/O thread (or the delivery thread while it holds the sockets).
  uint64_t runGeneration_ = 0;  // what its events carry; set by start() before the thread runs
  bool dieRequested_ = false;
  Clock::time_point acceptPausedUntil_{};
  // Hellos that found no free slot, newest last; tried again when one frees.
  struct DeferredHello {
    uint32_t sourceIp;
    ivy::Hello hello;
  };
  std::deque<DeferredHello> deferredHellos_;
  // How many connections the descriptor limit leaves room for; set by start().
  size_t connectionLimit_ = ivy::kMaxConnections;
  bool paused_ = false;                      // the queue is full, frames are read but not parsed
  std::vector<ivy::DeliveryEvent> pending_;  // the events of the current pass
  Clock::time_point nextHello_{};            // while alone: when the hello goes out again
  Clock::duration helloInterval_{};

  // Sockets: written by start() before the I/O thread runs, then the I/O thread's.
  ivy::BusAddress bus_;
  int helloFd_ = -1;
  int listenFd_ = -1;
  int listenPort_ = 0;
  std::string agentId_;
  int wakeFd_ = -1;  // opened by the first start(), closed with the object
  // The I/O thread's own wake-ups while it does not hold the sockets: ioWakeFd_ when it must take
  // them at once (a burst, a failed pass, the end of the run), lendTimerFd_ no later than
  // kLendTime after they were last freed. Setting a timer costs more than the rest of a hand-over
  // (on a virtual machine, two exits to the host), so a free leaves a timer that will fire
  // sooner alone; the I/O thread, woken early, sets it again for the free's own end, and sets
  // nothing while the delivery thread serves the sockets. While messages flow it thus wakes
  // about once per kLendTime, and on a quiet bus never. Opened and closed with wakeFd_.
  int ioWakeFd_ = -1;
  int lendTimerFd_ = -1;
  // Makes sure the timer fires at `due` or before; sets nothing when it already will.
  void setLendTimerLocked(Clock::time_point due) REQUIRES(socketsMutex_);
  void waitForIoTurn();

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
  const std::vector<ConnectionPtr>& ownConnections() const NO_THREAD_SAFETY_ANALYSIS {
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
