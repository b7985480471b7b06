// The library against a peer written by hand: exact bytes on the wire, and peers that misbehave.
// Ports 23200-23299.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bus_harness.h"

namespace ivytest {
namespace {

using namespace std::string_literals;

constexpr int kPortBase = 23200;

class Wire : public testing::Test {
 protected:
  // Starts the library "Lib" on the test's own port.
  void startLib(int portOffset) {
    busPort_ = kPortBase + portOffset;
    lib_.start(busAt(busPort_).c_str());
    ASSERT_EQ(lib_.lastError(), "");
  }

  // A raw peer announces itself with a hello, the library connects to it, and both sides
  // exchange their handshakes. Returns with the library's handshake read.
  std::unique_ptr<RawPeer> join(const std::string& name, const std::vector<std::string>& exprs) {
    auto raw = std::make_unique<RawPeer>();
    int port = raw->listen();
    RawPeer::sendDatagram(busPort_,
                          "3 " + std::to_string(port) + " id-" + name + " " + name + "\n");
    EXPECT_TRUE(raw->accept());
    std::string handshake = "6 " + std::to_string(port) + "\x02" + name + "\n";
    for (size_t i = 0; i < exprs.size(); ++i)
      handshake += "1 " + std::to_string(i) + "\x02" + exprs[i] + "\n";
    raw->send(handshake + std::string("5 0\x02\n", 5));
    while (true) {
      auto line = raw->readLine();
      EXPECT_TRUE(line.has_value());
      if (!line || *line == std::string("5 0\x02\n", 5)) break;
    }
    EXPECT_TRUE(recorder_.waitFor("connected " + name));
    return raw;
  }

  // Every line the library sent before answering a ping: what it did with what came before.
  static std::vector<std::string> linesUntilPong(RawPeer& raw, int id) {
    raw.send("9 " + std::to_string(id) + "\x02\n");
    std::string pong = "10 " + std::to_string(id) + "\x02\n";
    std::vector<std::string> lines;
    while (auto line = raw.readLine()) {
      if (*line == pong) return lines;
      lines.push_back(*line);
    }
    lines.push_back("(no pong)");
    return lines;
  }

  Recorder recorder_;
  Ivy lib_{"Lib", "Lib Ready", &recorder_, getenv("IVY_TRACE") != nullptr};
  int busPort_ = 0;
};

TEST_F(Wire, HandshakeMessagesAndGroupsByteForByte) {
  RawPeer raw;
  raw.hear(kPortBase + 1);
  lib_.BindMsg("^Tevra Phonemes=(.*)", recorder_.binding("tevra"));
  lib_.BindMsg("^(\\w+) (\\w*)$", recorder_.binding("two"));
  startLib(1);

  auto hello = raw.nextHello();
  ASSERT_TRUE(hello);
  // "3 <port> <random>:<milliseconds>:<port> Lib\n"
  ASSERT_TRUE(hello->starts_with("3 ") && hello->ends_with(" Lib\n")) << *hello;
  std::string port = hello->substr(2, hello->find(' ', 2) - 2);
  std::string agentId = hello->substr(3 + port.size(), hello->size() - 8 - port.size());
  EXPECT_EQ(std::count(agentId.begin(), agentId.end(), ':'), 2) << agentId;
  EXPECT_TRUE(agentId.ends_with(":" + port)) << agentId;
  int libPort = std::stoi(port);

  ASSERT_TRUE(raw.connectTo(libPort));
  EXPECT_EQ(raw.readLine(), "6 " + std::to_string(libPort) + "\x02Lib\n");
  EXPECT_EQ(raw.readLine(), "1 0\x02^Tevra Phonemes=(.*)\n");
  EXPECT_EQ(raw.readLine(), "1 1\x02^(\\w+) (\\w*)$\n");
  EXPECT_EQ(raw.readLine(), "5 0\x02\n"s);

  raw.send("6 4242\x02Raw\n1 0\x02^Lib Ready$\n1 1\x02mid\n1 2\x02(a)|(b)\n5 0\x02\n"s);
  // The ready message, to each expression it matches: "(a)|(b)" finds the b of "Ready".
  EXPECT_EQ(raw.readLine(), "2 0\x02\n"s);
  EXPECT_EQ(raw.readLine(),
            "2 2\x02\x03"
            "b\x03\n"s);
  ASSERT_TRUE(recorder_.waitFor("connected Raw"));
  EXPECT_EQ(recorder_.lastPeer(), "Raw@127.0.0.1");

  // One text, every matching expression, each with its groups; an absent group is empty.
  EXPECT_EQ(lib_.SendMsg("a mid b"), 2);
  EXPECT_EQ(raw.readLine(), "2 1\x02\n"s);
  EXPECT_EQ(raw.readLine(),
            "2 2\x02"
            "a\x03\x03\n"s);
  EXPECT_EQ(lib_.SendMsg("b"), 1);
  EXPECT_EQ(raw.readLine(),
            "2 2\x02\x03"
            "b\x03\n"s);
  EXPECT_EQ(lib_.SendMsg("zzz"), 0);

  raw.send(
      "2 0\x02"
      "b o Z u R\x03\n"
      "2 1\x02"
      "foo\x03"
      "bar\x03\n"
      "2 1\x02"
      "foo\x03\x03\n"
      "2 1\x02"
      "foo\x03"
      "bar\n"  // a last field without its 0x03 still counts
      "2 9\x02"
      "x\x03\n"  // an id that is not bound
      "42 0\x02"
      "unknown type\n"  // ignored; the connection stays
      "3 7\x02"
      "an error from the peer\n");
  EXPECT_EQ(linesUntilPong(raw, 5), std::vector<std::string>{});
  ASSERT_TRUE(recorder_.waitForSize(5));
  EXPECT_EQ(recorder_.lines(),
            (std::vector<std::string>{"connected Raw", "tevra b o Z u R", "two foo|bar", "two foo|",
                                      "two foo|bar"}));

  // Subscriptions made now are announced at once; unsubscribing sends 4.
  int id = lib_.BindMsg("^late$", recorder_.binding("late"));
  EXPECT_EQ(raw.readLine(), "1 2\x02^late$\n");
  lib_.UnbindMsg(id);
  EXPECT_EQ(raw.readLine(), "4 2\x02\n"s);
  raw.send("4 1\x02\n"s);  // the peer drops "mid"
  EXPECT_EQ(linesUntilPong(raw, 6), std::vector<std::string>{});
  EXPECT_EQ(lib_.SendMsg("a mid b"), 1);
  EXPECT_EQ(raw.readLine(),
            "2 2\x02"
            "a\x03\x03\n"s);

  raw.send("0 0\x02\n"s);
  ASSERT_TRUE(recorder_.waitFor("disconnected Raw"));
  EXPECT_TRUE(raw.waitForEnd());
}

TEST_F(Wire, ConnectsToNewcomersAndFiltersHellos) {
  startLib(2);
  RawPeer raw;
  int port = raw.listen();
  std::string portText = std::to_string(port);
  RawPeer::sendDatagram(busPort_, "4 " + portText + " id-x Other\n");  // another version
  RawPeer::sendDatagram(busPort_, "3 " + portText + "garbage\n");
  EXPECT_FALSE(raw.accept(300ms));
  RawPeer::sendDatagram(busPort_, "3 " + portText + " id-raw Raw\n");
  ASSERT_TRUE(raw.accept());
  EXPECT_TRUE(raw.readLine()->starts_with("6 "));
  EXPECT_EQ(raw.readLine(), "5 0\x02\n"s);
  raw.send("6 "s + portText + "\x02Raw\n5 0\x02\n"s);
  ASSERT_TRUE(recorder_.waitFor("connected Raw"));
  // The same agent's hello again: no second connection.
  RawPeer::sendDatagram(busPort_, "3 " + portText + " id-raw Raw\n");
  EXPECT_FALSE(raw.accept(300ms));
  // The library heard its own hello too, and did not connect to itself.
  EXPECT_EQ(lib_.peerNames(), std::vector<std::string>{"Raw"});

  RawPeer shortForm;
  int shortPort = shortForm.listen();
  RawPeer::sendDatagram(busPort_, "3 " + std::to_string(shortPort) + "\n");
  EXPECT_TRUE(shortForm.accept());
}

// Hellos naming one listener under ever new agent-ids (or none) open one connection to it, even
// while that one is still being made.
TEST_F(Wire, AFloodOfHellosNamingOneListenerOpensOneConnection) {
  startLib(16);
  RawPeer raw;
  std::string portText = std::to_string(raw.listen());
  for (int i = 0; i < 50; ++i) {
    RawPeer::sendDatagram(busPort_, "3 " + portText + " id-" + std::to_string(i) + " Raw\n");
    RawPeer::sendDatagram(busPort_, "3 " + portText + "\n");
  }
  ASSERT_TRUE(raw.accept());
  for (int i = 0; i < 50; ++i) RawPeer::sendDatagram(busPort_, "3 " + portText + " id-x Raw\n");
  std::this_thread::sleep_for(200ms);
  int more = 0;
  while (true) {
    if (!raw.acceptAndClose(100ms)) break;
    ++more;
  }
  EXPECT_EQ(more, 0);
}

// While a callback runs and a flood has filled the queue, peers are no longer read for delivery;
// a Die must still end the agent then, not once the callback has drained the queue.
TEST_F(Wire, DieIsSeenWhileAFullQueueHoldsPeersBack) {
  std::atomic<bool> died{false};
  std::atomic<bool> hold{true};
  lib_.setDieHook([&] { died = true; });
  Recorder::Binding* held = recorder_.binding("n");
  held->onMessage = [&] {
    while (hold.load()) std::this_thread::sleep_for(1ms);
  };
  lib_.BindMsg("^n (.*)", held);
  startLib(17);
  auto flood = join("Flood", {});
  auto killer = join("Killer", {});
  std::string frames;
  for (int i = 0; i < 150'000; ++i) frames += "2 0\x02x\x03\n";  // past the queue's bound
  std::thread sender([&] { flood->send(frames); });
  std::this_thread::sleep_for(500ms);
  killer->send("8 0\x02\n"s);
  EXPECT_TRUE(eventually([&] { return died.load(); }, 3s));
  EXPECT_TRUE(hold.load());
  hold = false;
  EXPECT_TRUE(killer->waitForEnd());
  flood->shutBoth();
  sender.join();
}

// A short-form hello carries no agent-id; one naming the library's own listener must not leave it
// connected to itself.
TEST_F(Wire, AShortHelloNamingItselfLeavesNoConnection) {
  RawPeer ear;
  ear.hear(kPortBase + 11);
  startLib(11);
  auto hello = ear.nextHello();
  ASSERT_TRUE(hello);
  std::string libPort = hello->substr(2, hello->find(' ', 2) - 2);
  RawPeer::sendDatagram(busPort_, "3 " + libPort + "\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(lib_.peerNames().empty());
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{});
  auto other = join("Other", {});  // and it still serves others
  EXPECT_EQ(lib_.peerNames(), std::vector<std::string>{"Other"});
}

TEST_F(Wire, GarbageAndPartialLinesDoNotHurtOtherPeers) {
  startLib(3);
  auto good = join("Good", {"^to good (.*)"});
  auto bad = join("Bad", {"^to bad"});
  auto silent = join("Silent", {"^to silent"});
  silent->send("2 0\x02half a line, never ended");
  bad->send("this is no frame\n");
  EXPECT_EQ(bad->readLine(),
            "3 0\x02Malformed message: a line must start with '<type> <id>\\x02'\n");
  EXPECT_TRUE(bad->waitForEnd());
  ASSERT_TRUE(recorder_.waitFor("disconnected Bad"));
  EXPECT_EQ(lib_.SendMsg("to good x"), 1);
  EXPECT_EQ(good->readLine(), "2 0\x02x\x03\n");
  EXPECT_EQ(lib_.SendMsg("to silent"), 1);
  EXPECT_EQ(recorder_.count("disconnected Silent"), 0u);
}

TEST_F(Wire, ALineOverTheLimitClosesOnlyThatPeer) {
  startLib(4);
  auto good = join("Good", {"^to good (.*)"});
  auto big = join("Big", {});
  std::thread sender([&] { big->send("2 0\x02" + std::string(2 << 20, 'x') + "\n"); });
  EXPECT_EQ(big->readLine(5s), "3 0\x02Message too long: a line may hold at most 1048600 bytes\n");
  EXPECT_TRUE(big->waitForEnd(5s));
  sender.join();
  ASSERT_TRUE(recorder_.waitFor("disconnected Big"));
  EXPECT_EQ(lib_.SendMsg("to good y"), 1);
  EXPECT_EQ(good->readLine(), "2 0\x02y\x03\n");
  // A line of exactly 1 MiB of body is fine.
  std::string megabyte(1 << 20, 'm');
  good->send("2 0\x02" + megabyte + "\n");
  lib_.BindMsg("^unused$", recorder_.binding("unused"));  // id 0 is bound from here on
  EXPECT_EQ(good->readLine(), "1 0\x02^unused$\n");
}

TEST_F(Wire, CatastrophicExpressionCountsAsNoMatchWithOneError) {
  startLib(5);
  auto evil = join("Evil", {"^(a+)+$"});
  auto good = join("Good", {"^(a+)b$"});
  std::string text = std::string(40, 'a') + "b";
  EXPECT_EQ(lib_.SendMsg("%s", text.c_str()), 1);
  EXPECT_EQ(evil->readLine(),
            "3 0\x02"
            "Expression '^(a+)+$' reached a match limit on a text; that text counts as no "
            "match\n");
  EXPECT_EQ(good->readLine(), "2 0\x02" + std::string(40, 'a') + "\x03\n");
  EXPECT_EQ(lib_.SendMsg("%s", text.c_str()), 1);
  EXPECT_EQ(good->readLine(), "2 0\x02" + std::string(40, 'a') + "\x03\n");
  EXPECT_EQ(linesUntilPong(*evil, 1), std::vector<std::string>{});  // one Error only
  EXPECT_EQ(lib_.SendMsg("aaaa"), 1);  // the expression still works where it can
  EXPECT_EQ(evil->readLine(),
            "2 0\x02"
            "aaaa\x03\n");
}

// Each match that stops at the limit costs milliseconds in the sender's thread: a peer with many
// such expressions has only a few of them tried on one text.
TEST_F(Wire, ManyCatastrophicExpressionsCostOnlyAFewMatchesPerText) {
  startLib(14);
  std::vector<std::string> evil(1000, "^(a+)+$");
  auto raw = join("Evil", evil);
  std::string text = std::string(40, 'a') + "b";
  EXPECT_EQ(lib_.SendMsg("%s", text.c_str()), 0);
  std::string limit = "' reached a match limit on a text; that text counts as no match\n";
  EXPECT_EQ(linesUntilPong(*raw, 1),
            (std::vector<std::string>{
                "3 0\x02"
                "Expression '^(a+)+$" +
                    limit,
                "3 1\x02"
                "Expression '^(a+)+$" +
                    limit,
                "3 2\x02"
                "Expressions reached match limits 2 times on one text; the others were "
                "not tried on it\n"}));
  EXPECT_EQ(lib_.SendMsg("%s", text.c_str()), 0);
  EXPECT_EQ(linesUntilPong(*raw, 2), std::vector<std::string>{});
  EXPECT_EQ(lib_.SendMsg("aaa"), 1000);  // on a text they can search, they all work
}

// Expressions are held compiled: their text per peer is bounded as well as their count.
TEST_F(Wire, ExpressionTextPerPeerIsBounded) {
  startLib(15);
  auto raw = join("Raw", {});
  // A comment compiles to nothing, so only the bound on text stops these.
  std::string big = "(?#" + std::string(600 * 1024, 'q') + ")";
  raw->send("1 0\x02^a" + big + "\n1 1\x02^b" + big + "\n1 2\x02^small\n");
  EXPECT_EQ(linesUntilPong(*raw, 1),
            std::vector<std::string>{"3 1\x02Too many expressions: at most 1048576 bytes of "
                                     "expression text per peer; this one is ignored\n"});
  EXPECT_EQ(lib_.SendMsg("a"), 1);
  EXPECT_EQ(lib_.SendMsg("b"), 0);
  EXPECT_EQ(lib_.SendMsg("small"), 1);
}

TEST_F(Wire, BadRepeatedAndTooManyExpressions) {
  startLib(6);
  auto raw = join("Raw", {});
  raw->send(
      "1 3\x02"
      "ab(c\n");
  EXPECT_EQ(raw->readLine(),
            "3 4\x02"
            "Error compiling 'ab(c', missing closing parenthesis\n");
  raw->send("1 0\x02^x\n1 0\x02^y\n");  // the same id again replaces the first
  EXPECT_EQ(linesUntilPong(*raw, 1), std::vector<std::string>{});
  EXPECT_EQ(lib_.SendMsg("x1"), 0);
  EXPECT_EQ(lib_.SendMsg("y1"), 1);
  EXPECT_EQ(raw->readLine(), "2 0\x02\n"s);
  std::string many;
  for (int id = 1; id <= 1000; ++id) many += "1 " + std::to_string(id) + "\x02^z" + "\n";
  raw->send(many);
  EXPECT_EQ(raw->readLine(10s),
            "3 1000\x02Too many expressions: at most 1000 per peer; this one is ignored\n");
  EXPECT_EQ(lib_.SendMsg("z"), 999);
  EXPECT_EQ(recorder_.count("disconnected Raw"), 0u);
}

TEST_F(Wire, APeerThatStopsReadingIsDroppedWholeAndOthersAreServed) {
  startLib(7);
  auto stuck = join("Stuck", {"^big(.*)"});
  auto good = join("Good", {"^small (.*)"});
  std::string chunk((1 << 20) - 3, 'b');
  std::string frame = "2 0\x02" + chunk + "\x03\n";
  int sent = 0;
  for (int i = 0; i < 120 && recorder_.count("disconnected Stuck") == 0; ++i) {
    sent += lib_.SendMsg("big%s", chunk.c_str());
    EXPECT_EQ(lib_.SendMsg("small %d", i), 1);
    EXPECT_EQ(good->readLine(), "2 0\x02" + std::to_string(i) + "\x03\n");
  }
  ASSERT_TRUE(recorder_.waitFor("disconnected Stuck"));
  EXPECT_GT(sent, 64);
  // What reached the stuck peer is whole frames, then the end: never a frame cut and continued.
  int whole = 0;
  while (auto line = stuck->readLine(2s)) {
    ASSERT_EQ(*line, frame);
    ++whole;
  }
  EXPECT_LT(whole, sent) << whole;
  EXPECT_TRUE(stuck->waitForEnd());
}

// Two agents that heard each other's hello connect twice. The library keeps the connection opened
// by the agent whose address and port compare lower; the raw peer plays the other agent.
class Duplicate : public Wire, public testing::WithParamInterface<bool> {};

TEST_P(Duplicate, KeepsOneConnectionByTheSharedRule) {
  bool rawIsLower = GetParam();
  RawPeer accepting;  // the connection the library opens, on the raw agent's hello
  accepting.hear(kPortBase + (rawIsLower ? 8 : 9));
  lib_.BindMsg("^hi (.*)", recorder_.binding("hi"));
  startLib(rawIsLower ? 8 : 9);
  auto hello = accepting.nextHello();
  ASSERT_TRUE(hello);
  int libPort = std::stoi(hello->substr(2));
  // The raw agent listens just below or just above the library's port.
  int rawPort = 0;
  for (int step = 1; step < 200 && rawPort == 0; ++step) {
    int candidate = libPort + (rawIsLower ? -step : step);
    if (accepting.listenOn(candidate)) rawPort = candidate;
  }
  ASSERT_NE(rawPort, 0);
  std::string rawPortText = std::to_string(rawPort);
  std::string libHandshake[] = {"6 " + std::to_string(libPort) + "\x02Lib\n", "1 0\x02^hi (.*)\n",
                                "5 0\x02\n"s};

  RawPeer::sendDatagram(busPort_, "3 " + rawPortText + " id-raw Raw\n");
  ASSERT_TRUE(accepting.accept());
  RawPeer connecting;  // the connection the raw agent opens, having heard the library's hello
  ASSERT_TRUE(connecting.connectTo(libPort));
  for (RawPeer* side : {&accepting, &connecting}) {
    for (const std::string& line : libHandshake) EXPECT_EQ(side->readLine(), line);
  }
  std::string handshake = "6 " + rawPortText + "\x02Raw\n1 0\x02^x(.*)\n" + "5 0\x02\n"s;
  accepting.send(handshake + "2 0\x02one\x03\n");
  ASSERT_TRUE(recorder_.waitFor("connected Raw"));
  connecting.send(handshake + "2 0\x02two\x03\n");

  RawPeer& kept = rawIsLower ? connecting : accepting;
  RawPeer& closed = rawIsLower ? accepting : connecting;
  if (rawIsLower) {
    // The raw agent keeps the connection it opened and closes the other, once the library has
    // read its identification on the one kept; only then does the library believe that the
    // accepted connection is the same agent's.
    EXPECT_EQ(linesUntilPong(connecting, 7), std::vector<std::string>{});
    accepting.shutWrite();
  }
  EXPECT_TRUE(closed.waitForEnd());
  EXPECT_EQ(linesUntilPong(kept, 1), std::vector<std::string>{});
  EXPECT_EQ(lib_.SendMsg("x1"), 1);
  EXPECT_EQ(kept.readLine(),
            "2 0\x02"
            "1\x03\n");
  ASSERT_TRUE(recorder_.waitFor("hi two"));
  EXPECT_EQ(recorder_.lines(), (std::vector<std::string>{"connected Raw", "hi one", "hi two"}));
  EXPECT_EQ(lib_.peerNames(), std::vector<std::string>{"Raw"});
}

INSTANTIATE_TEST_SUITE_P(BothSides, Duplicate, testing::Bool());

// A program that connects and names the listening port of an agent the library reaches already
// (and whose address and port compare lower than the library's, so that the shared rule would
// keep the accepted connection) must not take that agent's place.
TEST_F(Wire, AConnectionNamingAnotherAgentsPortDoesNotDropIt) {
  RawPeer real;
  real.hear(kPortBase + 12);
  startLib(12);
  auto hello = real.nextHello();
  ASSERT_TRUE(hello);
  int libPort = std::stoi(hello->substr(2));
  int realPort = 0;
  for (int step = 1; step < 200 && realPort == 0; ++step)
    if (real.listenOn(libPort - step)) realPort = libPort - step;
  ASSERT_NE(realPort, 0);
  std::string handshake = "6 " + std::to_string(realPort) + "\x02Real\n1 0\x02^x(.*)\n5 0\x02\n"s;
  RawPeer::sendDatagram(busPort_, "3 " + std::to_string(realPort) + " id-real Real\n");
  ASSERT_TRUE(real.accept());
  real.send(handshake);
  EXPECT_EQ(real.readLine(), "6 " + std::to_string(libPort) + "\x02Lib\n");
  EXPECT_EQ(real.readLine(), "5 0\x02\n"s);
  ASSERT_TRUE(recorder_.waitFor("connected Real"));

  RawPeer impostor;
  ASSERT_TRUE(impostor.connectTo(libPort));
  impostor.send(handshake);
  linesUntilPong(impostor, 1);  // its handshake has been read
  EXPECT_EQ(lib_.SendMsg("x1"), 1);
  EXPECT_EQ(real.readLine(),
            "2 0\x02"
            "1\x03\n"s);
  // The real agent never closes the connection the library opened to it: the claim is false.
  EXPECT_TRUE(impostor.waitForEnd(8s));
  EXPECT_EQ(lib_.SendMsg("x2"), 1);
  EXPECT_EQ(real.readLine(),
            "2 0\x02"
            "2\x03\n"s);
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{"connected Real"});
  EXPECT_EQ(lib_.peerNames(), std::vector<std::string>{"Real"});
}

// A connection that never identifies itself gives its slot back; one that did stays, even before
// its end of subscriptions.
TEST_F(Wire, AConnectionThatNeverIdentifiesItselfIsDropped) {
  RawPeer ear;
  ear.hear(kPortBase + 13);
  startLib(13);
  auto hello = ear.nextHello();
  ASSERT_TRUE(hello);
  int libPort = std::stoi(hello->substr(2));
  RawPeer silent, slow;
  ASSERT_TRUE(silent.connectTo(libPort));
  ASSERT_TRUE(slow.connectTo(libPort));
  slow.send("6 1\x02Slow\n"s);
  EXPECT_TRUE(silent.waitForEnd(8s));
  std::vector<std::string> lines = linesUntilPong(slow, 1);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"6 " + std::to_string(libPort) + "\x02Lib\n", "5 0\x02\n"s}));
}

TEST_F(Wire, DieSendsByeToEveryPeerThenRunsTheHook) {
  std::atomic<bool> died{false};
  lib_.setDieHook([&] { died = true; });
  startLib(10);
  auto a = join("A", {});
  auto b = join("B", {});
  a->send("8 0\x02\n"s);
  EXPECT_EQ(a->readLine(), "0 0\x02\n"s);
  EXPECT_EQ(b->readLine(), "0 0\x02\n"s);
  EXPECT_TRUE(a->waitForEnd());
  EXPECT_TRUE(b->waitForEnd());
  EXPECT_TRUE(eventually([&] { return died.load(); }));
}

}  // namespace
}  // namespace ivytest
