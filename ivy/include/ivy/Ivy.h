// The Ivy software bus: join a bus, subscribe to messages by regular expression, send text.
//
// Threads: each started Ivy object owns one I/O thread (sockets, and the callbacks of urgent
// bindings) and one delivery thread (the other callbacks below, one at a time, in arrival
// order). Between callbacks the delivery thread also reads the sockets (and runs the urgent
// callbacks of what it reads), so that a message reaches its callback without waking a second
// thread; the I/O thread takes them back while a callback runs. Every public operation may be
// called from any thread, the callbacks' own included, with the exceptions each states. Calls
// that wait for a callback never wait from an urgent callback or the die hook (the bus would be
// deaf meanwhile): there they return at once and say whether anything still runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Ivy;

// The printf checks of the format arguments; MinGW's formatting is GNU's (%zu and the like).
#if defined(__MINGW32__)
#define IVY_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define IVY_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace ivy {
// The bus that start(nullptr) joins, and the address agents offer by default.
inline constexpr const char* kDefaultBusAddress = "127.255.255.255:2010";
}  // namespace ivy

// A connected peer, as the callbacks see it. Valid for the duration of the callback that hands it
// over; copy what you need.
class IvyPeer {
 public:
  virtual ~IvyPeer() = default;
  virtual const std::string& name() const = 0;  // its name from the handshake
  virtual const std::string& host() const = 0;  // its IP address, dotted
  virtual int port() const = 0;                 // its listening TCP port
};

class IvyApplicationCallback {
 public:
  // Called on the delivery thread, in order with the messages, once a peer's handshake has ended
  // and when a peer has gone (Bye or a closed connection).
  virtual void OnApplicationConnected(IvyPeer* peer) = 0;
  virtual void OnApplicationDisconnected(IvyPeer* peer) = 0;
  virtual ~IvyApplicationCallback() = default;
};

class IvyMessageCallback {
 public:
  // Called on the delivery thread for each message that matched the bound expression. `argv`
  // holds `argc` zero-terminated captured groups (empty text for an empty or absent group); the
  // texts live until the call returns.
  virtual void OnMessage(IvyPeer* peer, int argc, const char** argv) = 0;
  virtual ~IvyMessageCallback() = default;
};

// A connected peer's name and the expressions it subscribed with, in the order it sent them.
struct IvyPeerSubscriptions {
  std::string name;
  std::vector<std::string> expressions;
};

class Ivy {
 public:
  // `appName` and `readyMessage` are copied (null counts as empty; an empty ready message is not
  // sent). `callback` stays owned by the caller and must outlive the bus; it may be null.
  // `flag` is the trace switch: true writes one line to stderr for each peer that connects or
  // leaves and for each protocol error a peer makes; false (the normal case) writes nothing.
  Ivy(const char* appName, const char* readyMessage, IvyApplicationCallback* callback, bool flag);
  // stop(), then ends the library's threads, waiting for a callback that runs now. A program that
  // must be able to end while a callback runs for long (an agent speaking) keeps its bus on the
  // heap and never destroys it: the library itself holds nothing that process exit destroys.
  ~Ivy();
  Ivy(const Ivy&) = delete;
  Ivy& operator=(const Ivy&) = delete;

  // Joins the bus at `busAddress` ("a.b.c.d:port", "127:2010", ":2010", null for the default
  // 127.255.255.255:2010) and returns at once, without waiting for peers. An address that cannot be
  // used is recorded in lastError() and the object stays out of the bus. Any thread may call it,
  // but not the die hook (refused at once, in lastError()).
  void start(const char* busAddress);
  // Leaves the bus (Bye to every peer, every socket closed); events not yet delivered are dropped
  // and no callback of this start() begins once stop() has returned. From any thread but an
  // urgent callback and the die hook, one running now is waited for too (unless stop() is
  // called from a callback, which cannot wait for itself), and it returns true.
  // From an urgent callback or the die hook it returns at once, without waiting for a message
  // callback (these must not wait for one): true when none runs, false when one of that run may
  // still be running; the next stop() from elsewhere (a program's own thread, a message
  // callback) waits for it. Harmless before start() and when repeated.
  bool stop();

  // Subscribes; returns the expression's id, or -1 when the expression does not compile or
  // `callback` is null (see lastError()). The text is copied during the call; `callback` stays
  // owned by the caller.
  int BindMsg(const char* regexp, IvyMessageCallback* callback);
  // Unsubscribes. No call of that binding starts once it has returned. It returns true when no
  // call of it runs any more, the calling one aside, so that the caller may then free the
  // callback object:
  // - from the program's own threads it waits for a call running now (message or urgent);
  // - from a message callback it waits for the binding's urgent callback running on the I/O
  //   thread (urgent callbacks never wait for message callbacks); its message callback is
  //   the calling one or none, since delivery is one at a time;
  // - from an urgent callback or the die hook it never waits: false when the binding's message
  //   callback runs now on the delivery thread. The object must then not be freed yet; a second
  //   UnbindMsg(id) from elsewhere (a program's own thread, a message callback) waits for that
  //   call and returns true.
  bool UnbindMsg(int id);

  // Subscribes like BindMsg, but each matching message runs `callback` at once on the thread that
  // serves the sockets (the I/O thread, or the delivery thread while no message callback runs),
  // as soon as it is read and ahead of every delivery still queued, even while a message
  // callback runs for long (the I/O thread serves the sockets 0.1 ms into a callback): a request
  // to stop an agent that is speaking. The callback must return quickly and never wait for a
  // message callback. It may call every operation of this object but start() (refused, in
  // lastError()), the destructor and Ping() (refused at once with -1, in lastError(): the answer
  // would be read by the very thread that runs it); stop() and UnbindMsg() from it return at
  // once, as they say. What peers see is the same as for BindMsg.
  int BindUrgentMsg(const char* regexp, IvyMessageCallback* callback);

  // The messages of a binding are numbered from 1 in the order they arrive (an urgent binding's
  // are not numbered). What DropQueuedMsgs dropped: the numbers first .. first + count - 1, which
  // end at the last message received, so `first + count - 1` is that number even when none was
  // waiting.
  struct DroppedMsgs {
    uint64_t first = 1;
    uint64_t count = 0;
  };
  // Subscribes like BindMsg, but its messages are numbered in one sequence with those of
  // binding `id` (not urgent), in the order they arrive: DropQueuedMsgs, QueuedMsgs and the
  // numbers then cover both bindings' messages, whichever of the two ids is given. -1 when `id`
  // is not such a binding.
  int BindMsgNumberedWith(const char* regexp, IvyMessageCallback* callback, int id);
  // Drops every message of binding `id` received and whose callback has not begun, in the queue
  // or in the pass being read; their callbacks never run. A callback that runs now is not cut.
  // Any thread, the urgent callbacks' included; never waits for a callback.
  DroppedMsgs DropQueuedMsgs(int id);
  // How many messages of binding `id` have been received and can still be delivered (their
  // callback not yet begun, not dropped, not discarded by stop()).
  uint64_t QueuedMsgs(int id) const;
  // Called from a message callback: the number of the message it handles; 0 elsewhere.
  uint64_t DeliveringMsgNumber() const;

  // Formats the text like printf and sends it to every peer expression that matches it; returns
  // the number of messages sent. Refused (0, with the reason in lastError()): a text holding a
  // line feed, or longer than 1 MiB. A match whose captured group holds the byte 0x03 cannot be
  // framed and is not sent to that expression (also in lastError()). A text alone is written
  // straight to the socket from the calling thread; texts sent back to back are gathered and
  // written by the thread serving the sockets, many per system call, at once (also while a
  // callback runs). Never blocks on a peer that does not read: a peer whose program does not
  // read for a while (stopped, in a long callback) is kept while its TCP connection lives, and
  // what it is owed waits, up to 96 MiB, then goes out in order. A bus that has not started, or
  // has no peer yet, sends nothing (0).
  int SendMsg(const char* format, ...) IVY_PRINTF_FORMAT(2, 3);

  // Sends a direct message (outside subscriptions) to every connected peer named `peerName`;
  // returns how many peers it reached (0 for a text holding a line feed or longer than 1 MiB).
  int SendDirectMsg(const char* peerName, int id, const char* text);
  // Asks every connected peer named `peerName` to die; returns how many peers it reached.
  int SendDieMsg(const char* peerName);
  // Pings the first connected peer named `peerName` and waits up to `timeoutMs`; returns the round
  // trip in microseconds, or -1 on no such peer or no answer. From an urgent callback it is
  // refused at once (-1, the reason in lastError()): ping from another thread.
  int64_t Ping(const char* peerName, int timeoutMs);
  // Names of the peers connected now.
  std::vector<std::string> peerNames() const;
  // The peers connected now with their subscriptions.
  std::vector<IvyPeerSubscriptions> peerSubscriptions() const;

  // Called when a peer asks this agent to die, after Bye has been sent to every peer and every
  // connection closed. It runs on the I/O thread, not the delivery thread, so that a Die takes
  // effect even while a message callback runs for seconds: it must return quickly and must not
  // wait for a callback (posting a quit request to the program's loop is the intended use).
  // It may call every operation of this object but start() (refused) and the destructor (which
  // then leaves the bus's state alive, never freed); stop() and UnbindMsg() from it return at
  // once, as they say.
  // Without a hook the process ends with 0, as standard agents do: stdio is flushed, then
  // _exit(0) ends it from the I/O thread. No atexit handler or static destructor runs, since
  // they would run under the program's threads, a callback perhaps among them.
  void setDieHook(std::function<void()> hook);
  // Called on the delivery thread for each direct message received.
  void setDirectMessageHook(std::function<void(IvyPeer* peer, int id, const char* text)> hook);

  // The last error recorded by start() (malformed address, socket that cannot be opened),
  // BindMsg() (expression that does not compile) or SendMsg() (text refused); "" when none.
  std::string lastError() const;

 private:
  class Impl;
  Impl* impl_;  // never freed under the library's own threads; see bus.h
};
