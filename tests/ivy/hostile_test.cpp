// The library against hostile and careless peers, one table: each case lets one peer do its worst
// to an agent that forwards phonemes as visemes, then checks what that peer got and that a
// bystander is still served (its ping answered, its viseme delivered once).
// Ports 23600-23699.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>

#include "bus_harness.h"

namespace ivytest {
namespace {

using namespace std::string_literals;

constexpr int kPortBase = 23600;

class Hostile;

struct HostileCase {
  const char* name;
  int port;                              // offset in the test's range
  int descriptorLimit;                   // the soft limit while the library starts; 0: as is
  std::function<void(Hostile&)> attack;  // does its worst and checks what the attacker got
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class Hostile : public testing::TestWithParam<HostileCase> {
 public:
  void SetUp() override {
    busPort = kPortBase + GetParam().port;
    // Phonemes are "spoken" for as long as the case holds them.
    Recorder::Binding* speech = recorder.binding("speak");
    speech->onMessage = [this] {
      while (holdSpeech.load()) std::this_thread::sleep_for(1ms);
    };
    lib.BindMsg("^Tevra Phonemes=(.*)", speech);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    if (GetParam().descriptorLimit > 0) {
      rlimit lowered = saved;
      lowered.rlim_cur = static_cast<rlim_t>(GetParam().descriptorLimit);
      setrlimit(RLIMIT_NOFILE, &lowered);
    }
    lib.start(busAt(busPort).c_str());
    setrlimit(RLIMIT_NOFILE, &saved);  // the test's own sockets need room
    ASSERT_EQ(lib.lastError(), "");
    bystander = join("Bystander", {"^Ombra Visemes=(.*)"});
  }

  // A raw peer that the library connected to on its hello, with its handshake done.
  std::unique_ptr<RawPeer> join(const std::string& name, const std::vector<std::string>& exprs,
                                int receiveBuffer = 0, bool reported = true) {
    auto raw = std::make_unique<RawPeer>();
    int port = raw->listen();
    RawPeer::sendDatagram(busPort, "3 " + std::to_string(port) + " id-" + name + " " + name + "\n");
    EXPECT_TRUE(raw->accept());
    if (receiveBuffer) raw->setReceiveBuffer(receiveBuffer);
    std::string handshake = "6 " + std::to_string(port) + "\x02" + name + "\n";
    for (size_t i = 0; i < exprs.size(); ++i)
      handshake += "1 " + std::to_string(i) + "\x02" + exprs[i] + "\n";
    raw->send(handshake + "5 0\x02\n"s);
    while (auto line = raw->readLine(10s)) {
      if (line->starts_with("6 ")) libPort = std::stoi(line->substr(2));
      if (*line == "5 0\x02\n"s) break;
    }
    if (reported) {
      EXPECT_TRUE(recorder.waitFor("connected " + name, 1, 10s));
    }
    return raw;
  }

  // Every line the library sent before answering a ping.
  static std::vector<std::string> linesUntilPong(RawPeer& raw, int id,
                                                 std::chrono::milliseconds limit = 10s) {
    raw.send("9 " + std::to_string(id) + "\x02\n");
    std::string pong = "10 " + std::to_string(id) + "\x02\n";
    std::vector<std::string> lines;
    while (auto line = raw.readLine(limit)) {
      if (*line == pong) return lines;
      lines.push_back(*line);
    }
    lines.push_back("(no pong)");
    return lines;
  }

  std::atomic<bool> holdSpeech{false};
  Recorder recorder;
  Ivy lib{"Lib", "", &recorder, getenv("IVY_TRACE") != nullptr};
  int busPort = 0;
  int libPort = 0;  // the library's listener
  std::unique_ptr<RawPeer> bystander;
};

TEST_P(Hostile, OthersAreStillServed) {
  GetParam().attack(*this);
  EXPECT_EQ(linesUntilPong(*bystander, 99), std::vector<std::string>{});
  EXPECT_EQ(lib.SendMsg("Ombra Visemes=after"), 1);
  EXPECT_EQ(bystander->readLine(),
            "2 0\x02"
            "after\x03\n"s);
}

const HostileCase kCases[] = {
    {"NoJitExpressionStillMatches", 1, 0,
     [](Hostile& t) {
       auto peer = t.join("NoJit", {"(*NO_JIT)^Ombra Visemes=(.*)"});
       EXPECT_EQ(t.lib.SendMsg("Ombra Visemes=x"), 2);
       EXPECT_EQ(peer->readLine(), "2 0\x02x\x03\n"s);
       EXPECT_EQ(t.bystander->readLine(), "2 0\x02x\x03\n"s);
       peer->send("0 0\x02\n"s);
       EXPECT_TRUE(t.recorder.waitFor("disconnected NoJit"));
     }},
    {"ExpressionsThatCompileLarge", 2, 0,
     [](Hostile& t) {
       // 12 bytes of text, tens of kilobytes compiled: the text bound alone would let 600 of
       // them pin tens of megabytes.
       auto peer = t.join("Large", {});
       std::string frames;
       for (int id = 0; id < 600; ++id) frames += "1 " + std::to_string(id) + "\x02(a|bc){2000}\n";
       peer->send(frames);
       std::vector<std::string> errors = Hostile::linesUntilPong(*peer, 1, 30s);
       ASSERT_FALSE(errors.empty());
       EXPECT_TRUE(errors[0].ends_with(
           "\x02Too many expressions: at most 16 MiB of compiled expressions per peer; this one "
           "is ignored\n"))
           << errors[0];
       EXPECT_LT(t.lib.SendMsg("%s", std::string(4000, 'a').c_str()), 600 - 100);
       peer->send("0 0\x02\n"s);
       EXPECT_TRUE(t.recorder.waitFor("disconnected Large"));
     }},
    {"ExpressionsThatStopJustShortOfTheLimit", 3, 0,
     [](Hostile& t) {
       std::vector<std::string> costly(1000, ".*.*=.*[XY]");
       auto peer = t.join("Costly", costly);
       std::string text = "Ombra Visemes=";
       while (text.size() < 1000) text += "a = ";
       EXPECT_EQ(t.lib.SendMsg("%s", text.c_str()), 1);  // the bystander's
       auto error = peer->readLine(30s);
       ASSERT_TRUE(error);
       const std::string head = "3 ";
       EXPECT_TRUE(error->starts_with(head)) << *error;
       size_t said = error->find(
           "\x02"
           "Expressions took more than 50 ms of matching on one text; ");
       ASSERT_NE(said, std::string::npos) << *error;
       int skipped = std::stoi(error->substr(said + 59));
       EXPECT_GT(skipped, 0);
       EXPECT_TRUE(error->ends_with(" of 1000 were not tried on it\n")) << *error;
       t.bystander->readLine();
       peer->send("0 0\x02\n"s);
       EXPECT_TRUE(t.recorder.waitFor("disconnected Costly"));
     }},
    {"PeersThatNeverRead", 4, 0,
     [](Hostile& t) {
       // Neither reaches its own bound (96 MiB), together they pass the bus's (160 MiB): the
       // one holding more goes.
       auto first = t.join("Deaf1", {"^Deaf Visemes=(.*)"}, 4096);
       auto second = t.join("Deaf2", {"^Deaf Visemes=(.*)"}, 4096);
       std::string text(2000, 'v');
       for (int i = 0; i < 44'000 && t.recorder.count("disconnected Deaf1") == 0 &&
                       t.recorder.count("disconnected Deaf2") == 0;
            ++i) {
         t.lib.SendMsg("Deaf Visemes=%s", text.c_str());
         if (i % 1000 == 0) t.lib.SendMsg("Ombra Visemes=%d", i), t.bystander->readLine();
       }
       auto gone = [&] {
         return t.recorder.count("disconnected Deaf1") + t.recorder.count("disconnected Deaf2");
       };
       EXPECT_TRUE(eventually([&] { return gone() > 0; }, 10s));
       EXPECT_EQ(gone(), 1u);
     }},
    {"OnePeerFillsTheDeliveryQueue", 5, 0,
     [](Hostile& t) {
       // While one text is spoken, a flood of direct messages fills the queue (hours of speech):
       // the flood waits, while the others' pings and a newcomer's handshake are still answered.
       auto flood = t.join("Flood", {});
       t.holdSpeech = true;
       t.bystander->send(
           "2 0\x02"
           "a\x03\n"s);
       ASSERT_TRUE(t.recorder.waitFor("speak a"));
       std::string frames;
       for (int i = 0; i < 110'000; ++i) frames += "7 1\x02x\n";
       std::thread sender([&] { flood->send(frames); });
       std::this_thread::sleep_for(500ms);
       EXPECT_EQ(Hostile::linesUntilPong(*t.bystander, 5, 3s), std::vector<std::string>{});
       auto newcomer = t.join("Newcomer", {}, 0, false);  // reported once speech goes on
       EXPECT_EQ(Hostile::linesUntilPong(*newcomer, 6, 3s), std::vector<std::string>{});
       t.holdSpeech = false;
       EXPECT_TRUE(t.recorder.waitFor("connected Newcomer", 1, 60s));
       sender.join();
     }},
    {"VanishesWithoutAWord", 6, 0,
     [](Hostile& t) {
       auto ghost = t.join("Ghost", {});
       // The library's end of that connection probes a silent link for at least 30 s.
       int probes = 0, interval = 0;
       for (int fd = 0; fd < 1024; ++fd) {
         sockaddr_in peer{};
         socklen_t length = sizeof peer;
         if (fd == ghost->fd() ||
             getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
             ntohs(peer.sin_port) != ghost->port())
           continue;
         int on = 0;
         length = sizeof on;
         getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &length);
         EXPECT_EQ(on, 1);
         getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &length);
         getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &length);
       }
       EXPECT_GE(probes * interval, 30);
       // Gone without FIN or RST: a socket in repair mode closes silently. The library's next
       // probe meets a reset, and the slot is given back.
       int on = 1;
       if (setsockopt(ghost->fd(), IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0)
         GTEST_SKIP() << "repair mode needs CAP_NET_ADMIN";
       int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
       dup2(nothing, ghost->fd());  // closes the socket; the peer's destructor closes this
       close(nothing);
       EXPECT_TRUE(t.recorder.waitFor("disconnected Ghost", 1, 20s));
     }},
    {"HelloWhileEveryConnectionIsTaken", 7, 96,
     [](Hostile& t) {
       // 96 descriptors leave room for 32 connections: the bystander and 31 idle peers.
       std::vector<std::unique_ptr<RawPeer>> idle;
       for (int i = 0; i < 31; ++i) idle.push_back(t.join("Idle" + std::to_string(i), {}));
       RawPeer newcomer;
       int port = newcomer.listen();
       RawPeer::sendDatagram(t.busPort, "3 " + std::to_string(port) + " id-new Newcomer\n");
       EXPECT_FALSE(newcomer.accept(500ms));
       for (int i = 0; i < 3; ++i) idle[i]->send("0 0\x02\n"s);
       ASSERT_TRUE(newcomer.accept(5s));  // its hello was kept until a slot freed
       EXPECT_TRUE(newcomer.readLine()->starts_with("6 "));
     }},
    {"ImpostorNamesAnotherAgentsListener", 8, 0,
     [](Hostile& t) {
       // The victim, Lips, listens below the library's port, so that the shared rule keeps the
       // connection Lips opens itself.
       RawPeer lips;
       int lipsPort = 0;
       for (int step = 1; step < 200 && lipsPort == 0; ++step)
         if (lips.listenOn(t.libPort - step)) lipsPort = t.libPort - step;
       ASSERT_NE(lipsPort, 0);
       std::string handshake =
           "6 " + std::to_string(lipsPort) + "\x02Lips\n1 0\x02^Ombra Visemes=(.*)\n5 0\x02\n"s;
       auto readHandshake = [](RawPeer& side) {
         while (auto line = side.readLine())
           if (*line == "5 0\x02\n"s) return true;
         return false;
       };
       RawPeer::sendDatagram(t.busPort, "3 " + std::to_string(lipsPort) + " id-lips Lips\n");
       ASSERT_TRUE(lips.accept());  // ours, opened by the library
       ASSERT_TRUE(readHandshake(lips));
       lips.send(handshake);
       ASSERT_TRUE(t.recorder.waitFor("connected Lips"));
       // The impostor claims Lips's listener, then makes Lips connect to the library (a hello
       // naming the library's port would do that).
       RawPeer impostor;
       ASSERT_TRUE(impostor.connectTo(t.libPort));
       impostor.send(handshake);
       EXPECT_EQ(Hostile::linesUntilPong(impostor, 1),
                 (std::vector<std::string>{"6 " + std::to_string(t.libPort) + "\x02Lib\n",
                                           "1 0\x02^Tevra Phonemes=(.*)\n", "5 0\x02\n"s}));
       RawPeer own;  // the connection Lips opens itself
       ASSERT_TRUE(own.connectTo(t.libPort));
       own.send(handshake);
       ASSERT_TRUE(readHandshake(own));
       shutdown(lips.fd(), SHUT_RDWR);  // Lips keeps its own and closes the duplicate
       // Neither claimant is believed: the library connects to Lips's listener again.
       RawPeer again;
       ASSERT_TRUE(lips.acceptInto(again, 5s));
       ASSERT_TRUE(readHandshake(again));
       again.send(handshake);
       EXPECT_EQ(Hostile::linesUntilPong(again, 2), std::vector<std::string>{});
       EXPECT_EQ(t.lib.SendMsg("Ombra Visemes=lips"), 2);  // Lips and the bystander
       t.bystander->readLine();
       EXPECT_EQ(again.readLine(), "2 0\x02lips\x03\n"s);
       // The impostor never gets one.
       while (auto line = impostor.readLine(1s)) EXPECT_FALSE(line->starts_with("2 ")) << *line;
       EXPECT_EQ(t.lib.peerNames(), (std::vector<std::string>{"Bystander", "Lips"}));
       again.send("0 0\x02\n"s);
       EXPECT_TRUE(
           eventually([&] { return t.lib.peerNames() == std::vector<std::string>{"Bystander"}; }));
     }},
};

INSTANTIATE_TEST_SUITE_P(Peers, Hostile, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ivytest
