// The promises of Ivy.h about time: what may still run once stop() or UnbindMsg() has returned,
// which thread may start a bus, what the die hook may call, and connections that the duplicate
// rule closes while their frames are handled. Built also under ThreadSanitizer (scripts/test).
// Ports 23700-23799.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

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
    ::shutdown(ours.fd(), SHUT_WR);
    claimant.send(burst);
    EXPECT_TRUE(eventually([&] { return counter.calls.load() == 200; }));
    EXPECT_EQ(recorder.count("disconnected Agent"), 0u);  // the claimant took over
    lib.stop();
    EXPECT_EQ(recorder.count("connected Agent"), 1u);
  }
}

}  // namespace
}  // namespace ivytest
