// The bus library against hostile peers: memory and delay figures, printed, never asserted.
//
//   hostile_bench [--port P] [--only cost|groups|ordinary|deaf|queue]   (ports P..P+4, 23560)
//
// This process stands for the speech agent: its bus object subscribes "^Tevra Phonemes=(.*)" and
// forwards each text as "Ombra Visemes=TEXT" from the callback, as the agent does before it
// speaks. The peers are raw sockets of this process (their kernel buffers are not in its resident
// memory). A bystander, subscribed to the visemes, sends phoneme texts and times the viseme that
// comes back; each scenario prints the resident memory it added and that delay.
#include <malloc.h>

#include <cstdio>
#include <fstream>

#include "../../tests/ivy/bus_harness.h"

namespace {

using namespace ivytest;

double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024;
    }
    std::getline(status, key);
  }
  return 0;
}

// The highest resident memory seen since the last reset, sampled every 2 ms.
class PeakSampler {
 public:
  PeakSampler()
      : thread_([this] {
          while (!done_) {
            double now = residentMiB();
            double seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~PeakSampler() {
    done_ = true;
    thread_.join();
  }
  double reset() {
    malloc_trim(0);
    double now = residentMiB();
    peak_ = now;
    return now;
  }
  double peak() const { return peak_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

PeakSampler* sampler = nullptr;

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

class Forwarder : public IvyMessageCallback {
 public:
  explicit Forwarder(Ivy& bus) : bus_(bus) {}
  void OnMessage(IvyPeer*, int argc, const char** argv) override {
    if (argc == 1) bus_.SendMsg("Ombra Visemes=%s", argv[0]);
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic<bool> slow{false};

 private:
  Ivy& bus_;
};

struct Agent {
  explicit Agent(int port) : busPort(port) {
    bus.BindMsg("^Tevra Phonemes=(.*)", &forwarder);
    bus.setDirectMessageHook([this](IvyPeer*, int, const char*) {
      if (forwarder.slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    bus.start(busAt(port).c_str());
  }
  ~Agent() { bus.stop(); }

  // A raw peer that the agent connected to on its hello, handshake done.
  std::unique_ptr<RawPeer> join(const std::string& name, const std::vector<std::string>& exprs,
                                int receiveBuffer = 0) {
    auto raw = std::make_unique<RawPeer>();
    int port = raw->listen();
    RawPeer::sendDatagram(busPort, "3 " + std::to_string(port) + " id-" + name + " " + name + "\n");
    if (!raw->accept()) return raw;
    if (receiveBuffer) raw->setReceiveBuffer(receiveBuffer);
    std::string handshake = "6 " + std::to_string(port) + "\x02" + name + "\n";
    for (size_t i = 0; i < exprs.size(); ++i)
      handshake += "1 " + std::to_string(i) + "\x02" + exprs[i] + "\n";
    raw->send(handshake + std::string("5 0\x02\n", 5));
    // Until the agent's end of subscriptions: the handshake's own lines.
    while (auto line = raw->readLine(10s))
      if (*line == std::string("5 0\x02\n", 5)) break;
    raw->send("9 1\x02\n");  // its expressions are compiled once the pong comes
    while (auto line = raw->readLine(60s))
      if (line->starts_with("10 1")) break;
    return raw;
  }

  Recorder recorder;
  Ivy bus{"Agent", "", &recorder, false};
  Forwarder forwarder{bus};
  int busPort;
};

// Sends a phoneme text as the bystander and waits for its viseme; milliseconds, or -1.
double visemeDelay(RawPeer& bystander, const std::string& text, std::chrono::seconds limit = 20s) {
  std::string expected = "2 0\x02" + text + "\x03\n";
  auto sent = Clock::now();
  bystander.send("2 0\x02" + text + "\x03\n");
  while (auto line = bystander.readLine(limit))
    if (*line == expected) return milliseconds(Clock::now() - sent);
  return -1;
}

void report(const char* scenario, double before, double delayMs) {
  std::printf("%-56s resident at peak +%7.1f MiB, after +%7.1f MiB; bystander's viseme %s\n",
              scenario, sampler->peak() - before, residentMiB() - before,
              delayMs < 0 ? "never came" : (std::to_string(delayMs) + " ms").c_str());
  std::fflush(stdout);
}

const std::string kPhonemes200 = [] {
  std::string text;
  while (text.size() < 200) text += "b o~ Z u R ";
  return text.substr(0, 200);
}();

void groupHeavyExpressions(int port) {
  double before = sampler->reset();
  Agent agent(port);
  std::string heavy = "^Ombra Visemes=(?:(a)|b){0,60}|x";
  for (int i = 0; i < 4000; ++i) heavy += "()";
  std::vector<std::string> exprs(130, heavy);
  auto one = agent.join("Heavy1", exprs);
  auto two = agent.join("Heavy2", exprs);
  auto bystander = agent.join("Bystander", {"^Ombra Visemes=(.*)"});  // matched after them
  double delay = visemeDelay(*bystander, std::string(200, 'a'));
  one->readLine(20s);
  two->readLine(20s);
  report("1: two peers, 130 expressions of 4,000 groups each", before, delay);
}

void peersThatNeverRead(int port) {
  double before = sampler->reset();
  Agent agent(port);
  std::vector<std::unique_ptr<RawPeer>> deaf;
  for (int i = 0; i < 4; ++i)
    deaf.push_back(agent.join("Deaf" + std::to_string(i), {"^Ombra Visemes=(.*)"}, 4096));
  std::string text(2000, 'a');
  // 90 MB for each, just under what one peer may have waiting.
  for (int i = 0; i < 45'000; ++i) agent.bus.SendMsg("Ombra Visemes=%s", text.c_str());
  std::this_thread::sleep_for(500ms);
  auto bystander = agent.join("Bystander", {"^Ombra Visemes=(.*)"});
  report("1: four peers that never read, 90 MB of visemes each", before,
         visemeDelay(*bystander, kPhonemes200));
}

void ordinaryExpressions(int port) {
  double before = sampler->reset();
  Agent agent(port);
  std::vector<std::string> exprs;
  for (int i = 0; i < 1000; ++i) {
    std::string e = "^Ombra Visemes=(?:";
    char word[32];
    for (int w = 0; e.size() < 1000; ++w) {
      std::snprintf(word, sizeof word, "w%dx%d|", i, w);
      e.append(word);
    }
    exprs.push_back(e + "z) (.*)");
  }
  auto peer = agent.join("Ordinary", exprs);
  auto bystander = agent.join("Bystander", {"^Ombra Visemes=(.*)"});  // matched after it
  report("1: one peer, 1 MiB of ordinary expressions (1,000)", before,
         visemeDelay(*bystander, kPhonemes200));
}

void costlyExpressions(int port) {
  double before = sampler->reset();
  Agent agent(port);
  auto bystander = agent.join("Bystander", {"^Ombra Visemes=(.*)"});
  double alone = visemeDelay(*bystander, kPhonemes200);
  std::vector<std::string> exprs(1000, ".*.*=.*[XY]");
  auto costly = agent.join("Costly", exprs);
  bystander = agent.join("Bystander2", {"^Ombra Visemes=(.*)"});  // matched after it
  std::string text;
  while (text.size() < 1000) text += "a = ";
  std::vector<double> delays;
  for (int i = 0; i < 5; ++i) delays.push_back(visemeDelay(*bystander, text));
  std::sort(delays.begin(), delays.end());
  std::printf("2: bystander's viseme alone: %.3f ms\n", alone);
  report("2: one peer, 1,000 x '.*.*=.*[XY]' (1,000-char texts, median of 5)", before, delays[2]);
}

void fullQueue(int port) {
  Agent agent(port);
  auto bystander = agent.join("Bystander", {"^Ombra Visemes=(.*)"});
  auto flood = agent.join("Flood", {});
  agent.forwarder.slow = true;  // each direct message costs a millisecond, as speech would
  std::string frames;
  for (int i = 0; i < 110'000; ++i) frames += "7 1\x02x\n";
  std::thread sender([&] { flood->send(frames); });
  std::this_thread::sleep_for(1s);
  auto sent = Clock::now();
  bystander->send("9 77\x02\n");
  double pong = -1;
  while (auto line = bystander->readLine(6s))
    if (line->starts_with("10 77")) {
      pong = milliseconds(Clock::now() - sent);
      break;
    }
  sent = Clock::now();
  auto newcomer = agent.join("Newcomer", {});
  double joined = milliseconds(Clock::now() - sent);
  bool dropped = newcomer->waitForEnd(100ms);
  std::printf(
      "5: queue filled by one peer: a bystander's ping %s; a newcomer %s (%.0f ms)\n",
      pong < 0 ? "unanswered for 6 s" : ("answered in " + std::to_string(pong) + " ms").c_str(),
      dropped ? "was dropped" : "joined", joined);
  agent.forwarder.slow = false;
  shutdown(flood->fd(), SHUT_RDWR);
  sender.join();
}

}  // namespace

int main(int argc, char** argv) {
  int port = 23560;
  PeakSampler peaks;
  sampler = &peaks;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  if (wanted("cost")) costlyExpressions(port + 3);
  if (wanted("groups")) groupHeavyExpressions(port);
  if (wanted("ordinary")) ordinaryExpressions(port + 2);
  if (wanted("deaf")) peersThatNeverRead(port + 1);
  if (wanted("queue")) fullQueue(port + 4);
}
