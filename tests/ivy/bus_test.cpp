// Several bus objects in one process over real loopback sockets. Ports 23100-23199.
#include <gtest/gtest.h>

#include <atomic>

#include "bus_harness.h"

namespace ivytest {
namespace {

constexpr int kPortBase = 23100;

struct Agent {
  Agent(const char* name, const char* ready)
      : bus(name, ready, &recorder, getenv("IVY_TRACE") != nullptr) {}
  Recorder recorder;
  Ivy bus;
};

// Each pair of agents shares one connection once both report the other connected.
bool connected(Agent& a, const char* name) {
  return eventually([&] {
    auto names = a.bus.peerNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  });
}

class TwoAgents : public testing::TestWithParam<bool> {};

// Handshake in both orders: the newcomer accepts, the one already there connects.
TEST_P(TwoAgents, ExchangeReadyMessagesAndTexts) {
  int port = kPortBase + (GetParam() ? 1 : 2);
  Agent a("A", "A Ready"), b("B", "B Ready");
  b.bus.BindMsg("^A Ready$", b.recorder.binding("ready"));
  b.bus.BindMsg("^hello (.*)", b.recorder.binding("hello"));
  a.bus.BindMsg("^B Ready$", a.recorder.binding("ready"));
  a.bus.BindMsg("^B (said) (.*)", a.recorder.binding("said"));
  Agent& first = GetParam() ? a : b;
  Agent& second = GetParam() ? b : a;
  first.bus.start(busAt(port).c_str());
  second.bus.start(busAt(port).c_str());
  ASSERT_EQ(first.bus.lastError(), "");
  ASSERT_EQ(second.bus.lastError(), "");
  ASSERT_TRUE(a.recorder.waitFor("ready"));
  ASSERT_TRUE(b.recorder.waitFor("ready"));
  ASSERT_TRUE(a.recorder.waitFor("connected B"));
  ASSERT_TRUE(b.recorder.waitFor("connected A"));
  EXPECT_EQ(a.bus.SendMsg("hello %s, %d", "world", 42), 1);
  EXPECT_EQ(b.bus.SendMsg("B said %s", "hi there"), 1);
  EXPECT_EQ(a.bus.SendMsg("nothing matches this"), 0);
  ASSERT_TRUE(b.recorder.waitFor("hello world, 42"));
  ASSERT_TRUE(a.recorder.waitFor("said said|hi there"));
  EXPECT_EQ(b.recorder.lastPeer(), "A@127.0.0.1");
  // The connected callback comes in order with the messages, once.
  std::vector<std::string> lines = b.recorder.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "connected A"), 1);
  EXPECT_EQ(a.bus.peerNames(), std::vector<std::string>{"B"});

  b.bus.stop();
  ASSERT_TRUE(a.recorder.waitFor("disconnected B"));
  EXPECT_TRUE(a.bus.peerNames().empty());
}

INSTANTIATE_TEST_SUITE_P(BothOrders, TwoAgents, testing::Bool());

TEST(Bus, ThreeAgentsFormAFullMesh) {
  int port = kPortBase + 3;
  Agent a("A", ""), b("B", ""), c("C", "");
  for (Agent* agent : {&a, &b, &c})
    agent->bus.BindMsg("^to all (.*)", agent->recorder.binding("all"));
  for (Agent* agent : {&a, &b, &c}) agent->bus.start(busAt(port).c_str());
  ASSERT_TRUE(connected(a, "B") && connected(a, "C") && connected(b, "C") && connected(b, "A") &&
              connected(c, "A") && connected(c, "B"));
  EXPECT_EQ(a.bus.peerNames().size(), 2u);
  EXPECT_EQ(b.bus.SendMsg("to all x"), 2);
  ASSERT_TRUE(a.recorder.waitFor("all x"));
  ASSERT_TRUE(c.recorder.waitFor("all x"));
  EXPECT_EQ(b.recorder.count("all x"), 0u);  // never to itself
}

TEST(Bus, SubscribesAndUnsubscribesWhileConnected) {
  int port = kPortBase + 4;
  Agent a("A", ""), b("B", "");
  a.bus.start(busAt(port).c_str());
  b.bus.start(busAt(port).c_str());
  ASSERT_TRUE(connected(a, "B") && connected(b, "A"));
  EXPECT_EQ(a.bus.SendMsg("late one"), 0);
  int id = b.bus.BindMsg("^late (.*)", b.recorder.binding("late"));
  int other = b.bus.BindMsg("^late", b.recorder.binding("bare"));
  EXPECT_EQ(other, id + 1);
  ASSERT_TRUE(eventually([&] { return a.bus.SendMsg("late two") == 2; }));
  ASSERT_TRUE(b.recorder.waitFor("late two"));
  ASSERT_TRUE(b.recorder.waitFor("bare"));
  b.bus.UnbindMsg(id);
  ASSERT_TRUE(eventually([&] { return a.bus.SendMsg("late three") == 1; }));
  b.bus.UnbindMsg(other);
  ASSERT_TRUE(eventually([&] { return a.bus.SendMsg("late four") == 0; }));
  // Ids are never reused within a run.
  EXPECT_EQ(b.bus.BindMsg("x", b.recorder.binding("x")), other + 1);
}

TEST(Bus, DirectMessagesPingAndPeerNames) {
  int port = kPortBase + 5;
  Agent a("A", ""), b("B", "");
  std::mutex mutex;
  std::string direct;
  b.bus.setDirectMessageHook([&](IvyPeer* peer, int id, const char* text) {
    std::lock_guard<std::mutex> lock(mutex);
    direct = peer->name() + " " + std::to_string(id) + " " + text;
  });
  a.bus.start(busAt(port).c_str());
  b.bus.start(busAt(port).c_str());
  ASSERT_TRUE(connected(a, "B") && connected(b, "A"));
  EXPECT_EQ(a.bus.SendDirectMsg("B", 42, "hello direct"), 1);
  EXPECT_EQ(a.bus.SendDirectMsg("nobody", 1, "x"), 0);
  EXPECT_EQ(a.bus.SendDirectMsg("B", 1, "two\nlines"), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return direct == "A 42 hello direct";
  }));
  int64_t roundTrip = a.bus.Ping("B", 2000);
  EXPECT_GE(roundTrip, 0);
  EXPECT_LT(roundTrip, 2'000'000);
  EXPECT_EQ(a.bus.Ping("nobody", 50), -1);
}

TEST(Bus, DieRunsTheHookAndLeavesTheBus) {
  int port = kPortBase + 6;
  Agent a("A", ""), b("B", "");
  std::atomic<bool> died{false};
  std::atomic<bool> peersGoneFirst{false};
  b.bus.setDieHook([&] {
    peersGoneFirst = b.bus.peerNames().empty();
    died = true;
  });
  a.bus.start(busAt(port).c_str());
  b.bus.start(busAt(port).c_str());
  ASSERT_TRUE(connected(a, "B") && connected(b, "A"));
  EXPECT_EQ(a.bus.SendDieMsg("nobody"), 0);
  EXPECT_EQ(a.bus.SendDieMsg("B"), 1);
  ASSERT_TRUE(eventually([&] { return died.load(); }));
  EXPECT_TRUE(peersGoneFirst);
  ASSERT_TRUE(a.recorder.waitFor("disconnected B"));
  b.bus.stop();
}

TEST(Bus, StartRecordsErrorsAndStopIsHarmless) {
  Recorder recorder;
  Ivy bus("E", "", &recorder, false);
  bus.stop();  // before start
  bus.stop();
  bus.start("127:20x0");
  EXPECT_EQ(bus.lastError(),
            "bad bus address '127:20x0': the port must be a number from 1 to 65535 (expected "
            "a.b.c.d:port, a shortened network such as 127:2010, or :port)");
  bus.stop();
  // 10.255.255.255 is no broadcast address of this host: the hello socket cannot be bound, so
  // nothing is ever sent there.
  bus.start("10.255.255.255:23107");
  EXPECT_EQ(bus.lastError().rfind("cannot join the bus 10.255.255.255:23107: cannot bind", 0), 0u)
      << bus.lastError();
  // A good start clears the error, a second start is refused.
  bus.start(busAt(kPortBase + 7).c_str());
  EXPECT_EQ(bus.lastError(), "");
  bus.start(busAt(kPortBase + 7).c_str());
  EXPECT_NE(bus.lastError().find("already started"), std::string::npos);
  bus.stop();
  bus.start(busAt(kPortBase + 7).c_str());
  EXPECT_EQ(bus.lastError(), "");
}

TEST(Bus, RefusesWhatCannotBeFramed) {
  int port = kPortBase + 8;
  Agent a("A", ""), b("B", "");
  EXPECT_EQ(b.bus.BindMsg("ab(c", b.recorder.binding("bad")), -1);
  EXPECT_EQ(b.bus.lastError(), "Error compiling 'ab(c', missing closing parenthesis (at offset 4)");
  // A binding with nothing to run would crash the delivery thread at its first message.
  EXPECT_EQ(b.bus.BindMsg("^n$", nullptr), -1);
  EXPECT_EQ(b.bus.BindUrgentMsg("^n$", nullptr), -1);
  b.bus.BindMsg("^(.*)$", b.recorder.binding("all"));
  b.bus.BindMsg("^x(.*)", b.recorder.binding("x"));
  a.bus.start(busAt(port).c_str());
  b.bus.start(busAt(port).c_str());
  ASSERT_TRUE(connected(a, "B") && connected(b, "A"));
  EXPECT_EQ(a.bus.SendMsg("two\nlines"), 0);
  EXPECT_EQ(a.bus.lastError(), "message refused: it holds a line feed, which cannot be framed");
  EXPECT_EQ(a.bus.SendMsg("%s", std::string((1 << 20) + 1, 'x').c_str()), 0);
  EXPECT_EQ(a.bus.lastError(), "message refused: longer than 1 MiB");
  // 0x03 inside a group would shift the fields: that match is not sent.
  EXPECT_EQ(a.bus.SendMsg("x\x03y"), 0);
  EXPECT_EQ(a.bus.lastError(),
            "message not sent to some expressions: a captured group holds the byte 0x03");
  EXPECT_EQ(a.bus.SendMsg("x fine"), 2);
  ASSERT_TRUE(b.recorder.waitFor("all x fine"));
  ASSERT_TRUE(b.recorder.waitFor("x  fine"));
}

// The ready message goes out from the I/O thread: a peer that joins while a callback runs for a
// long time gets it at once, and the connected callback follows the blocked message in order.
// Short messages come first, 50 µs apart, so that the long callback starts while the timer of an
// earlier hand-over is still set.
TEST(Bus, ReadyMessageIsNotHeldBehindABusyCallback) {
  int port = kPortBase + 9;
  Agent a("A", ""), b("B", "B Ready"), c("C", "");
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  Recorder::Binding* slow = b.recorder.binding("slow");
  slow->onMessage = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait_for(lock, 10s, [&] { return release; });
  };
  b.bus.BindMsg("^slow$", slow);
  b.bus.BindMsg("^short$", b.recorder.binding("short"));
  c.bus.BindMsg("^B Ready$", c.recorder.binding("ready"));
  a.bus.start(busAt(port).c_str());
  b.bus.start(busAt(port).c_str());
  ASSERT_TRUE(connected(a, "B"));
  for (int i = 0; i < 200; ++i) {
    auto next = std::chrono::steady_clock::now() + 50us;
    ASSERT_EQ(a.bus.SendMsg("short"), 1);
    while (std::chrono::steady_clock::now() < next) {
    }
  }
  ASSERT_EQ(a.bus.SendMsg("slow"), 1);
  ASSERT_TRUE(b.recorder.waitFor("slow"));  // B's delivery thread is now held
  c.bus.start(busAt(port).c_str());
  EXPECT_TRUE(c.recorder.waitFor("ready", 1, 3s));
  EXPECT_EQ(b.recorder.count("connected C"), 0u);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(b.recorder.waitFor("connected C"));
  std::vector<std::string> lines = b.recorder.lines();
  EXPECT_EQ(b.recorder.count("short"), 200u);
  EXPECT_LT(std::find(lines.begin(), lines.end(), "slow") - lines.begin(),
            std::find(lines.begin(), lines.end(), "connected C") - lines.begin());
}

// A receiver whose callback is held pushes back on the sender through TCP; once it goes on, every
// message arrives, in order, none twice.
TEST(Bus, FullQueuePushesBackWithoutLosingMessages) {
  int port = kPortBase + 10;
  constexpr int kMessages = 150'000;  // past the queue's bound of 100,000 messages
  Agent a("A", ""), b("B", "");
  std::atomic<bool> hold{true};
  std::atomic<int> received{0};
  std::atomic<int> outOfOrder{0};
  struct Counter : IvyMessageCallback {
    std::atomic<bool>* hold;
    std::atomic<int>* received;
    std::atomic<int>* outOfOrder;
    void OnMessage(IvyPeer*, int argc, const char** argv) override {
      while (hold->load()) std::this_thread::sleep_for(1ms);
      int n = argc == 1 ? std::atoi(argv[0]) : -1;
      if (n != received->load()) ++*outOfOrder;
      ++*received;
    }
  } counter;
  counter.hold = &hold;
  counter.received = &received;
  counter.outOfOrder = &outOfOrder;
  b.bus.BindMsg("^n (\\d+)$", &counter);
  a.bus.start(busAt(port).c_str());
  b.bus.start(busAt(port).c_str());
  ASSERT_TRUE(connected(a, "B"));
  ASSERT_TRUE(eventually([&] { return a.bus.SendMsg("n 0") == 1; }));
  for (int i = 1; i < kMessages; ++i) ASSERT_EQ(a.bus.SendMsg("n %d", i), 1);
  std::this_thread::sleep_for(200ms);
  hold = false;
  ASSERT_TRUE(eventually([&] { return received.load() >= kMessages; }, 30s)) << received.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(received.load(), kMessages);
  EXPECT_EQ(outOfOrder.load(), 0);
}

}  // namespace
}  // namespace ivytest

namespace ivytest {
namespace {

// Agents that start at the same moment hear each other's hello and connect twice; exactly one
// connection stays, so every text goes, and arrives, once.
TEST(Bus, SimultaneousStartsDeliverEachMessageOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int port = kPortBase + 20 + round;
    Agent a("A", ""), b("B", "");
    a.bus.BindMsg("^to a (.*)", a.recorder.binding("a"));
    b.bus.BindMsg("^to b (.*)", b.recorder.binding("b"));
    std::atomic<int> arrived{0};
    auto startAtOnce = [&](Ivy& bus) {
      ++arrived;
      while (arrived.load() < 2) {
      }
      bus.start(busAt(port).c_str());
    };
    std::thread first(startAtOnce, std::ref(a.bus));
    std::thread second(startAtOnce, std::ref(b.bus));
    first.join();
    second.join();
    ASSERT_TRUE(a.recorder.waitFor("connected B") && b.recorder.waitFor("connected A"));
    EXPECT_EQ(a.bus.SendMsg("to b 1"), 1);
    EXPECT_EQ(b.bus.SendMsg("to a 2"), 1);
    ASSERT_TRUE(b.recorder.waitFor("b 1") && a.recorder.waitFor("a 2"));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(a.recorder.lines(), (std::vector<std::string>{"connected B", "a 2"}));
    EXPECT_EQ(b.recorder.lines(), (std::vector<std::string>{"connected A", "b 1"}));
    EXPECT_EQ(a.bus.peerNames(), std::vector<std::string>{"B"});
  }
}

// An urgent binding runs on the I/O thread while a slow callback holds the delivery thread, and
// drops that binding's queued messages: they never run, their numbers are reported, and the
// numbering goes on after them.
TEST(Bus, UrgentCallbackRunsDuringASlowOneAndDropsTheQueuedMessages) {
  int port = kPortBase + 40;
  // Made before the agents, so that they outlive the agents' threads.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::vector<uint64_t> numbers;  // DeliveringMsgNumber() in each slow call, under `mutex`
  Agent a("A", ""), b("B", "");
  Recorder::Binding* slow = b.recorder.binding("slow");
  int slowId = -1;
  slow->onMessage = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    numbers.push_back(b.bus.DeliveringMsgNumber());
    released.wait_for(lock, 10s, [&] { return release; });
  };
  slowId = b.bus.BindMsg("^slow (.*)", slow);
  uint64_t queuedBefore = 0;
  Ivy::DroppedMsgs dropped;
  std::atomic<bool> urgentDone{false};
  Recorder::Binding* urgent = b.recorder.binding("urgent");
  urgent->onMessage = [&] {
    queuedBefore = b.bus.QueuedMsgs(slowId);
    dropped = b.bus.DropQueuedMsgs(slowId);
    urgentDone = true;
  };
  b.bus.BindUrgentMsg("^stop$", urgent);
  a.bus.start(busAt(port).c_str());
  b.bus.start(busAt(port).c_str());
  ASSERT_TRUE(connected(a, "B") && connected(b, "A"));
  ASSERT_EQ(a.bus.SendMsg("slow 1"), 1);
  ASSERT_TRUE(b.recorder.waitFor("slow 1"));  // B's delivery thread is now held
  ASSERT_EQ(a.bus.SendMsg("slow 2"), 1);
  ASSERT_EQ(a.bus.SendMsg("slow 3"), 1);
  ASSERT_EQ(a.bus.SendMsg("stop"), 1);
  ASSERT_TRUE(eventually([&] { return urgentDone.load(); }));  // while slow 1 still runs
  EXPECT_EQ(queuedBefore, 2u);
  EXPECT_EQ(dropped.first, 2u);
  EXPECT_EQ(dropped.count, 2u);
  EXPECT_EQ(b.bus.QueuedMsgs(slowId), 0u);
  EXPECT_EQ(b.bus.DeliveringMsgNumber(), 0u);  // not from a callback
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_EQ(a.bus.SendMsg("slow 4"), 1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return numbers.size() == 2;
  }));
  EXPECT_EQ(b.recorder.lines(),
            (std::vector<std::string>{"connected A", "slow 1", "urgent", "slow 4"}));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 4}));
}

}  // namespace
}  // namespace ivytest
