// The promises of Ivy.h about time: what may still run once stop() or UnbindMsg() has returned,
// which thread may start a bus, what the die hook may call, and connections that the duplicate
// rule closes while their frames are handled. Built also under ThreadSanitizer (scripts/test).
// Ports 23700-23799.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>

#include "bus_harness.h"

namespace ivytest {
namespace {

constexpr int kPortBase = 23700;

// Counts calls, and those that came while `closed` was set.
class Counter : public IvyMessageCallback {
 public:
  void OnMessage(IvyPeer*, int, const char**) override {
    ++calls;
    if (closed.load()) ++late;
  }
  std::atomic<long> calls{0};
  std::atomic<long> late{0};
  std::atomic<bool> closed{false};
};

// A bus that sends "tick" from a thread of its own, as fast as it can, to whoever listens.
class Flood {
 public:
  explicit Flood(int port) : bus_("Flood", "", nullptr, false) {
    bus_.start(busAt(port).c_str());
    thread_ = std::thread([this] {
      while (!done_.load())
        if (bus_.SendMsg("tick") == 0) std::this_thread::yield();
    });
  }
  ~Flood() {
    done_ = true;
    thread_.join();
    bus_.stop();
  }

 private:
  Ivy bus_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Rounds of start and stop while a peer floods: once stop() has returned, no callback of that
// start() runs, neither at once nor after the next start().
TEST(Lifecycle, NoCallbackOnceStopHasReturned) {
  int port = kPortBase + 1;
  Flood flood(port);
  Counter counter;
  Recorder recorder;
  Ivy bus("Lib", "", &recorder, false);
  bus.BindMsg("^tick$", &counter);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    counter.closed = false;
    long before = counter.calls.load();
    bus.start(busAt(port).c_str());
    ASSERT_TRUE(eventually([&] { return counter.calls.load() > before + 50; }));
    bus.stop();
    counter.closed = true;
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(counter.late.load(), 0);
}

// Linux gives a new thread the id of one that has ended; the ended I/O thread's id must not make
// start() or stop() from a new thread act as if they were called from the die hook.
TEST(Lifecycle, StartAndStopFromAFreshThreadAfterStop) {
  int port = kPortBase + 2;
  Ivy bus("Lib", "", nullptr, false);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bus.start(busAt(port).c_str());
    bus.stop();  // its I/O thread has ended: the next thread made may get its id
    std::string error = "not run";
    std::thread([&] {
      bus.start(busAt(port).c_str());
      error = bus.lastError();
      bus.stop();
    }).join();
    EXPECT_EQ(error, "");
  }
}

// A message callback that signals it has begun, then keeps using its own state for a while:
// freed too early, ASan and TSan see it.
class Slow : public IvyMessageCallback {
 public:
  void OnMessage(IvyPeer*, int, const char**) override {
    entered = true;
    if (onEnter) onEnter();
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    trail.assign(4096, 'x');
    ++calls;
  }
  std::function<void()> onEnter;
  std::atomic<bool> entered{false};
  std::atomic<int> calls{0};
  int pauseMs = 100;
  std::string trail;
};

// UnbindMsg returns after a running call of that binding has returned, unless it is called from
// that call (or from any callback: delivery is one at a time), and no call starts after it.
TEST(Lifecycle, UnbindThenFreeTheCallback) {
  enum class From { kOtherThread, kItsOwnCall, kAnotherBinding };
  struct Case {
    const char* name;
    From from;
  };
  const Case cases[] = {
      {"from another thread while it runs", From::kOtherThread},
      {"from its own call", From::kItsOwnCall},
      {"from another binding's call", From::kAnotherBinding},
  };
  int port = kPortBase + 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++port;
    Recorder senderSide;
    Ivy sender("Sender", "", &senderSide, false);
    Ivy lib("Lib", "", nullptr, false);
    auto* slow = new Slow;
    int id = lib.BindMsg("^slow$", slow);
    Slow other;
    other.pauseMs = 0;
    int otherId = lib.BindMsg("^other$", &other);
    if (c.from == From::kItsOwnCall) slow->onEnter = [&] { lib.UnbindMsg(id); };
    if (c.from == From::kAnotherBinding) other.onEnter = [&] { lib.UnbindMsg(id); };
    sender.start(busAt(port).c_str());
    lib.start(busAt(port).c_str());
    ASSERT_TRUE(senderSide.waitFor("connected Lib"));
    ASSERT_TRUE(eventually([&] { return sender.SendMsg("other") == 1; }));
    ASSERT_TRUE(eventually([&] { return other.calls.load() == 1; }));
    if (c.from == From::kAnotherBinding) {
      EXPECT_TRUE(eventually([&] { return sender.SendMsg("slow") == 0; }));  // already unbound
    } else {
      EXPECT_EQ(sender.SendMsg("slow"), 1);
      ASSERT_TRUE(eventually([&] { return slow->entered.load(); }));
      if (c.from == From::kOtherThread) {
        lib.UnbindMsg(id);
        EXPECT_EQ(slow->calls.load(), 1);  // it had returned
      }
      ASSERT_TRUE(eventually([&] { return slow->calls.load() == 1; }));
    }
    lib.UnbindMsg(id);  // again: harmless
    delete slow;
    EXPECT_TRUE(eventually([&] { return sender.SendMsg("slow") == 0; }));
    lib.UnbindMsg(otherId);
    lib.stop();
    sender.stop();
  }
}

// The die hook may call stop() and anything but start() and the destructor; start() from it is
// refused at once, even while another thread is inside stop() waiting for the hook to return.
TEST(Lifecycle, StartFromTheDieHookAgainstAConcurrentStop) {
  int port = kPortBase + 30;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Recorder testerSide;
    Ivy tester("Tester", "", &testerSide, false);
    Ivy* lib = new Ivy("Lib", "", nullptr, false);
    std::atomic<bool> hookEntered{false};
    std::atomic<bool> stopping{false};
    std::string hookError;
    lib->setDieHook([&] {
      hookEntered = true;
      while (!stopping.load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);  // the other thread is inside stop() by now
      lib->start(busAt(port).c_str());
      hookError = lib->lastError();
      lib->stop();
    });
    tester.start(busAt(port).c_str());
    lib->start(busAt(port).c_str());
    ASSERT_TRUE(testerSide.waitFor("connected Lib"));
    EXPECT_EQ(tester.SendDieMsg("Lib"), 1);
    ASSERT_TRUE(eventually([&] { return hookEntered.load(); }));
    auto stopped = std::async(std::launch::async, [&] { lib->stop(); });
    stopping = true;
    if (stopped.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "stop() and the die hook's start() wait for each other";
      std::_Exit(1);  // the two threads are deadlocked; nothing else can end them
    }
    EXPECT_EQ(hookError, "start() cannot be called from the die hook");
    lib->start(busAt(port).c_str());  // from an ordinary thread, afterwards: it joins again
    EXPECT_EQ(lib->lastError(), "");
    EXPECT_TRUE(testerSide.waitFor("connected Lib", 2));
    delete lib;
    tester.stop();
  }
}

// An agent that reaches the library over the library's own connection and claims, over one it
// opened itself, to be the same agent; then closes the library's as a duplicate while frames
// keep arriving on its own. The claimant is promoted in the pass that reads those frames; rounds
// of it under ASan catch a connection freed while the loop still holds it.
TEST(Lifecycle, DuplicatePromotedWhileFramesAreHandled) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int port = kPortBase + 40 + round;
    Recorder recorder;
    Counter counter;
    Ivy lib("Lib", "", &recorder, false);
    lib.BindMsg("^claimed (.*)", &counter);
    RawPeer ear;
    ear.hear(port);
    lib.start(busAt(port).c_str());
    auto hello = ear.nextHello();
    ASSERT_TRUE(hello);
    int libPort = std::stoi(hello->substr(2));
    // The library's connection to us. Our listener's port is below the library's (an ephemeral
    // one), so the rule keeps the connection we open, once we prove it ours.
    RawPeer ours;
    int ourPort = kPortBase + 60 + round;
    ASSERT_TRUE(ours.listenOn(ourPort));
    RawPeer::sendDatagram(port, "3 " + std::to_string(ourPort) + " id-Agent Agent\n");
    ASSERT_TRUE(ours.accept());
    ours.send("6 " + std::to_string(ourPort) + "\x02" + "Agent\n5 0\x02\n");
    ASSERT_TRUE(recorder.waitFor("connected Agent"));
    // Ours, naming the same listener: suspended until the library's is closed.
    RawPeer claimant;
    ASSERT_TRUE(claimant.connectTo(libPort));
    claimant.send("6 " + std::to_string(ourPort) + "\x02" + "Agent\n5 0\x02\n");
    ASSERT_TRUE(claimant.readLine());  // the library's handshake has begun
    std::this_thread::sleep_for(20ms);
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += "2 0\x02" + std::to_string(i) + "\x03\n";
    ours.send("0 0\x02\n");
    ours.shutWrite();
    claimant.send(burst);
    EXPECT_TRUE(eventually([&] { return counter.calls.load() == 200; }));
    EXPECT_EQ(recorder.count("disconnected Agent"), 0u);  // the claimant took over
    lib.stop();
    EXPECT_EQ(recorder.count("connected Agent"), 1u);
  }
}

// The thread that waits for the sockets runs the callbacks between its waits, and the I/O
// thread serves them while a callback runs long. A peer sends numbered messages in bursts and
// pauses; some calls block until the peer has had a Pong, which only a thread other than the
// blocked one can answer. Every message arrives once and in order.
TEST(Lifecycle, InOrderWhileTheSocketsChangeHands) {
  int port = kPortBase + 80;
  constexpr int kMessages = 3000;
  struct InOrder : IvyMessageCallback {
    void OnMessage(IvyPeer*, int argc, const char** argv) override {
      int n = argc == 1 ? std::atoi(argv[0]) : -1;
      if (n != next.load()) ++outOfOrder;
      next = n + 1;
      if (n % 500 == 250) {
        blocked = n;
        for (int i = 0; i < 10'000 && pongSeen.load() != n; ++i) std::this_thread::sleep_for(1ms);
        if (pongSeen.load() != n) ++unanswered;
      }
    }
    std::atomic<int> next{0};
    std::atomic<int> outOfOrder{0};
    std::atomic<int> blocked{-1};
    std::atomic<int> pongSeen{-1};
    std::atomic<int> unanswered{0};
  } inOrder;
  Recorder recorder;
  Ivy lib("Lib", "", &recorder, false);
  lib.BindMsg("^n (.*)", &inOrder);
  RawPeer ear;
  ear.hear(port);
  lib.start(busAt(port).c_str());
  auto hello = ear.nextHello();
  ASSERT_TRUE(hello);
  RawPeer peer;
  ASSERT_TRUE(peer.connectTo(std::stoi(hello->substr(2))));
  peer.send(std::string("6 ") + std::to_string(kPortBase + 81) + "\x02" + "Peer\n5 0\x02\n");
  ASSERT_TRUE(recorder.waitFor("connected Peer"));
  // A call that holds its thread is answered with a Ping, which must still get its Pong.
  auto answerABlockedCall = [&] {
    int blocked = inOrder.blocked.load();
    if (blocked < 0 || inOrder.pongSeen.load() == blocked) return;
    peer.send("9 " + std::to_string(blocked) + "\x02\n");
    for (auto line = peer.readLine(); line; line = peer.readLine())
      if (*line == "10 " + std::to_string(blocked) + "\x02\n") {
        inOrder.pongSeen = blocked;
        return;
      }
  };
  std::mt19937 random(12);
  int sent = 0;
  while (sent < kMessages) {
    std::string burst;
    int size = std::uniform_int_distribution<int>(1, 40)(random);
    for (int i = 0; i < size && sent < kMessages; ++i, ++sent)
      burst += "2 0\x02" + std::to_string(sent) + "\x03\n";
    peer.send(burst);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400)(random)));
    answerABlockedCall();
  }
  EXPECT_TRUE(eventually(
      [&] {
        answerABlockedCall();
        return inOrder.next.load() == kMessages;
      },
      30s))
      << inOrder.next.load();
  lib.stop();
  EXPECT_EQ(inOrder.outOfOrder.load(), 0);
  EXPECT_EQ(inOrder.unanswered.load(), 0);
}

// A callback that holds its thread until released (or `maxHold` passes), then keeps using its
// own memory: freed while it runs, ASan and TSan see it.
class Held : public IvyMessageCallback {
 public:
  explicit Held(std::chrono::milliseconds maxHold) : maxHold_(maxHold) {}
  void OnMessage(IvyPeer*, int, const char**) override {
    entered = true;
    auto giveUp = Clock::now() + maxHold_;
    while (!released.load() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    trail.assign(4096, 'x');
    returned = true;
  }
  bool running() const { return entered.load() && !returned.load(); }
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> released{false};

 private:
  std::chrono::milliseconds maxHold_;
  std::string trail;
};

class Runs : public IvyMessageCallback {
 public:
  explicit Runs(std::function<void()> body) : body_(std::move(body)) {}
  void OnMessage(IvyPeer*, int, const char**) override { body_(); }

 private:
  std::function<void()> body_;
};

// Every call that may wait, from every kind of thread, against a callback running elsewhere:
// what Ivy.h promises for each. A row's call returns "at once" when it returns while the
// callback elsewhere still runs (that one is only released once the call has returned, or
// after its hold time).
TEST(Lifecycle, CallsFromEachThreadAgainstACallbackElsewhere) {
  enum class Caller { kOther, kMessageCallback, kUrgentCallback, kDieHook };
  enum class Elsewhere { kNone, kMessage, kUrgent };
  enum class Call { kUnbind, kStop, kPing, kSend, kBind };
  enum class Expect {
    kWaited,   // true, and the callback elsewhere had returned
    kAtOnce,   // returned while the callback elsewhere ran: false for UnbindMsg and stop()
    kDone,     // true (UnbindMsg, stop) or success (Ping answered, SendMsg reached, bound)
    kRefused,  // Ping: -1 at once, the reason in lastError()
  };
  struct Row {
    const char* name;
    Caller caller;
    Elsewhere elsewhere;
    Call call;
    Expect expect;
  };
  const Row rows[] = {
      {"UnbindMsg from a thread, its message callback runs", Caller::kOther, Elsewhere::kMessage,
       Call::kUnbind, Expect::kWaited},
      {"UnbindMsg from a thread, its urgent callback runs", Caller::kOther, Elsewhere::kUrgent,
       Call::kUnbind, Expect::kWaited},
      {"UnbindMsg from a message callback, its urgent callback runs", Caller::kMessageCallback,
       Elsewhere::kUrgent, Call::kUnbind, Expect::kWaited},
      {"UnbindMsg from an urgent callback, its message callback runs", Caller::kUrgentCallback,
       Elsewhere::kMessage, Call::kUnbind, Expect::kAtOnce},
      {"UnbindMsg from an urgent callback, nothing runs", Caller::kUrgentCallback, Elsewhere::kNone,
       Call::kUnbind, Expect::kDone},
      {"UnbindMsg from the die hook, its message callback runs", Caller::kDieHook,
       Elsewhere::kMessage, Call::kUnbind, Expect::kAtOnce},
      {"stop from a thread, a message callback runs", Caller::kOther, Elsewhere::kMessage,
       Call::kStop, Expect::kWaited},
      {"stop from a message callback, an urgent callback runs", Caller::kMessageCallback,
       Elsewhere::kUrgent, Call::kStop, Expect::kWaited},
      {"stop from an urgent callback, a message callback runs", Caller::kUrgentCallback,
       Elsewhere::kMessage, Call::kStop, Expect::kAtOnce},
      {"stop from an urgent callback, nothing runs", Caller::kUrgentCallback, Elsewhere::kNone,
       Call::kStop, Expect::kDone},
      {"stop from the die hook, a message callback runs", Caller::kDieHook, Elsewhere::kMessage,
       Call::kStop, Expect::kAtOnce},
      {"Ping from a thread, a message callback runs", Caller::kOther, Elsewhere::kMessage,
       Call::kPing, Expect::kDone},
      {"Ping from a message callback", Caller::kMessageCallback, Elsewhere::kNone, Call::kPing,
       Expect::kDone},
      {"Ping from an urgent callback, a message callback runs", Caller::kUrgentCallback,
       Elsewhere::kMessage, Call::kPing, Expect::kRefused},
      {"Ping from an urgent callback, nothing runs", Caller::kUrgentCallback, Elsewhere::kNone,
       Call::kPing, Expect::kRefused},
      {"SendMsg from a thread, a message callback runs", Caller::kOther, Elsewhere::kMessage,
       Call::kSend, Expect::kDone},
      {"SendMsg from a message callback, an urgent callback runs", Caller::kMessageCallback,
       Elsewhere::kUrgent, Call::kSend, Expect::kDone},
      {"SendMsg from an urgent callback, a message callback runs", Caller::kUrgentCallback,
       Elsewhere::kMessage, Call::kSend, Expect::kDone},
      {"SendMsg from an urgent callback, nothing runs", Caller::kUrgentCallback, Elsewhere::kNone,
       Call::kSend, Expect::kDone},
      {"BindMsg from a message callback, an urgent callback runs", Caller::kMessageCallback,
       Elsewhere::kUrgent, Call::kBind, Expect::kDone},
      {"BindMsg from an urgent callback, a message callback runs", Caller::kUrgentCallback,
       Elsewhere::kMessage, Call::kBind, Expect::kDone},
  };
  constexpr int kPingTimeoutMs = 4000;
  int port = kPortBase + 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++port;
    Recorder senderSide;
    Ivy sender("Sender", "", &senderSide, false);
    sender.BindMsg("^(echo|late-echo)$", senderSide.binding("got"));
    Ivy* lib = new Ivy("Lib", "", nullptr, false);
    auto* heldMessage = new Held(1500ms);
    auto* heldUrgent = new Held(400ms);
    int messageId = lib->BindMsg("^held$", heldMessage);
    int urgentId = lib->BindUrgentMsg("^held-urgent$", heldUrgent);
    Held* target = row.elsewhere == Elsewhere::kUrgent ? heldUrgent : heldMessage;
    int targetId = row.elsewhere == Elsewhere::kUrgent ? urgentId : messageId;
    Held* elsewhere = row.elsewhere == Elsewhere::kNone ? nullptr : target;

    Runs lateSide([] {});
    std::atomic<bool> called{false};
    std::atomic<bool> elsewhereRanAtReturn{false};
    std::atomic<int64_t> result{0};
    std::atomic<int64_t> tookMs{0};
    std::atomic<bool> targetFreed{false};
    auto call = [&] {
      // From a message callback against an urgent one: that one is read by the I/O thread only
      // once this callback runs, so it is waited for here.
      if (elsewhere) eventually([&] { return elsewhere->entered.load(); }, 3s);
      auto begun = Clock::now();
      switch (row.call) {
        case Call::kUnbind:
          result = lib->UnbindMsg(targetId);
          if (result && row.expect != Expect::kAtOnce) {
            delete target;  // as Ivy.h allows: no call of it runs any more
            targetFreed = true;
          }
          break;
        case Call::kStop:
          result = lib->stop();
          break;
        case Call::kPing:
          result = lib->Ping("Sender", kPingTimeoutMs);
          break;
        case Call::kSend:
          result = lib->SendMsg("echo");
          break;
        case Call::kBind:
          result = lib->BindMsg("^late$", &lateSide);
          break;
      }
      tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
      elsewhereRanAtReturn = elsewhere && !targetFreed.load() && elsewhere->running();
      called = true;
    };
    Runs fromMessage(call);
    Runs fromUrgent(call);
    lib->BindMsg("^go$", &fromMessage);
    lib->BindUrgentMsg("^go-urgent$", &fromUrgent);
    if (row.caller == Caller::kDieHook) lib->setDieHook(call);

    sender.start(busAt(port).c_str());
    lib->start(busAt(port).c_str());
    ASSERT_TRUE(senderSide.waitFor("connected Lib"));
    ASSERT_TRUE(eventually([&] {
      return sender.peerSubscriptions().size() == 1 &&
             sender.peerSubscriptions()[0].expressions.size() == 4;
    }));
    if (row.caller == Caller::kMessageCallback) {
      ASSERT_EQ(sender.SendMsg("go"), 1);
      if (row.elsewhere == Elsewhere::kUrgent) {
        std::this_thread::sleep_for(5ms);  // the callback runs: the I/O thread reads
        ASSERT_EQ(sender.SendMsg("held-urgent"), 1);
      }
    } else {
      if (row.elsewhere == Elsewhere::kMessage) {
        ASSERT_EQ(sender.SendMsg("held"), 1);
      }
      if (row.elsewhere == Elsewhere::kUrgent) {
        ASSERT_EQ(sender.SendMsg("held-urgent"), 1);
      }
      if (elsewhere) {
        ASSERT_TRUE(eventually([&] { return elsewhere->entered.load(); }));
      }
      if (row.caller == Caller::kOther) std::thread(call).join();
      if (row.caller == Caller::kUrgentCallback) {
        ASSERT_EQ(sender.SendMsg("go-urgent"), 1);
      }
      if (row.caller == Caller::kDieHook) {
        ASSERT_EQ(sender.SendDieMsg("Lib"), 1);
      }
    }
    ASSERT_TRUE(eventually([&] { return called.load(); }, 10s));
    bool ranAtReturn = elsewhereRanAtReturn.load();
    // The callbacks still held are let go; a call that returned at once leaves the one it did
    // not wait for held a while longer, for the second call below to wait for.
    auto releaseAll = [&] {
      for (Held* h : {heldMessage, heldUrgent})
        if (!(targetFreed.load() && h == target)) h->released = true;
    };
    std::thread releaser([&] {
      if (row.expect == Expect::kAtOnce) std::this_thread::sleep_for(100ms);
      releaseAll();
    });
    switch (row.expect) {
      case Expect::kWaited:
        EXPECT_EQ(result.load(), 1);
        EXPECT_FALSE(ranAtReturn) << "returned while the callback elsewhere still ran";
        break;
      case Expect::kAtOnce:
        EXPECT_EQ(result.load(), 0) << "said nothing runs while a callback ran";
        EXPECT_TRUE(ranAtReturn) << "waited for a message callback";
        break;
      case Expect::kDone:
        if (row.call == Call::kPing || row.call == Call::kBind) {
          EXPECT_GE(result.load(), 0);
        } else {
          EXPECT_EQ(result.load(), 1);
        }
        break;
      case Expect::kRefused:
        EXPECT_EQ(result.load(), -1);
        EXPECT_LT(tookMs.load(), kPingTimeoutMs / 2) << "the bus waited for its own answer";
        EXPECT_NE(lib->lastError().find("Ping"), std::string::npos) << lib->lastError();
        if (elsewhere) {
          EXPECT_TRUE(ranAtReturn);
        }
        break;
    }
    if (row.call == Call::kSend) {
      EXPECT_TRUE(senderSide.waitFor("got echo"));
    }
    if (row.call == Call::kBind) {
      EXPECT_TRUE(eventually([&] { return sender.SendMsg("late") == 1; }));
    }
    if (row.expect == Expect::kAtOnce) {
      // What Ivy.h says the caller does then: the same call from the program's own thread waits
      // for the callback that still ran, and says so.
      if (row.call == Call::kUnbind) {
        EXPECT_TRUE(lib->UnbindMsg(targetId));
      }
      if (row.call == Call::kStop) {
        EXPECT_TRUE(lib->stop());
      }
      EXPECT_FALSE(target->running()) << "the second call returned while it ran";
    }
    releaser.join();
    lib->stop();
    if (!targetFreed.load()) delete target;
    delete (target == heldMessage ? heldUrgent : heldMessage);
    delete lib;
    sender.stop();
  }
}

// QueuedMsgs counts what can still be delivered: once stop() has discarded a run's queued
// messages they no longer count, before and after the next start().
TEST(Lifecycle, QueuedMsgsForgetsWhatStopDiscarded) {
  int port = kPortBase + 140;
  Recorder senderSide;
  Ivy sender("Sender", "", &senderSide, false);
  Ivy lib("Lib", "", nullptr, false);
  Held held(3s);
  int id = lib.BindMsg("^n (.*)", &held);
  sender.start(busAt(port).c_str());
  lib.start(busAt(port).c_str());
  ASSERT_TRUE(senderSide.waitFor("connected Lib"));
  ASSERT_TRUE(eventually([&] { return sender.SendMsg("n 0") == 1; }));
  ASSERT_TRUE(eventually([&] { return held.entered.load(); }));
  for (int i = 1; i <= 4; ++i) sender.SendMsg("n %d", i);
  ASSERT_TRUE(eventually([&] { return lib.QueuedMsgs(id) == 4; }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held.released = true;
  });
  EXPECT_TRUE(lib.stop());
  releaser.join();
  EXPECT_EQ(lib.QueuedMsgs(id), 0u);
  lib.start(busAt(port).c_str());
  EXPECT_EQ(lib.QueuedMsgs(id), 0u);
  Ivy::DroppedMsgs dropped = lib.DropQueuedMsgs(id);
  EXPECT_EQ(dropped.count, 0u);
  EXPECT_EQ(dropped.first, 6u);  // the numbers go on: the last received was 5
  lib.stop();
  sender.stop();
}

}  // namespace
}  // namespace ivytest
