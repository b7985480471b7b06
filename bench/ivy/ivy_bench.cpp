// Bus library figures, printed, never asserted: throughput of 40-byte messages 1->1 and 1->8
// between processes, round trip of a request answered from the callback, each beside a raw TCP
// baseline that sends the same frames over loopback in the same run; and busprobe's idle memory.
//
//   ivy_bench [--messages N] [--fanout-messages N] [--round-trips N] [--port P]
//   ivy_bench --under-load [--round-trips N] [--runs N] [--port P]
//
// --under-load measures only the round trip, idle and then with one busy loop per core this
// process may use (at its own niceness), beside a raw-socket ping-pong between two
// single-threaded processes in the same run: p50 and p99, each the median of the runs.
//
// The measuring process is the sender; the receivers are this program again, started with a
// role (sink, rawsink) so that every peer is a process of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ivy/Ivy.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 3;
int kFanout = 8;
// "m " and 38 bytes: a 40-byte text; its frame for "^m (.*)" is the 44 bytes "2 0\x02<38>\x03\n".
const std::string kPayload(38, 'p');
const std::string kText = "m " + kPayload;
const std::string kFrame = std::string("2 0\x02", 4) + kPayload + "\x03\n";

std::string selfPath;
std::string busAddress(int port) { return "127.255.255.255:" + std::to_string(port); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

pid_t spawnSelf(const std::vector<std::string>& arguments) {
  std::vector<char*> argv{selfPath.data()};
  std::vector<std::string> copies = arguments;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, selfPath.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  return pid;
}

void reap(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Receivers

// An Ivy peer named NAME: counts "m" messages and says "done NAME" after each N of them, and
// answers "ping X" with "pong X" from its callback.
Ivy* sinkBus = nullptr;
std::string* sinkDone = nullptr;

int runSink(int port, const char* name, long count) {
  Ivy* bus = sinkBus = new Ivy(name, "", nullptr, false);
  sinkDone = new std::string(std::string("done ") + name);
  struct Count : IvyMessageCallback {
    long target, seen = 0;
    void OnMessage(IvyPeer*, int, const char**) override {
      if (++seen % target == 0) sinkBus->SendMsg("%s", sinkDone->c_str());
    }
  };
  struct Echo : IvyMessageCallback {
    void OnMessage(IvyPeer*, int argc, const char** argv) override {
      sinkBus->SendMsg("pong %s", argc > 0 ? argv[0] : "");
    }
  };
  auto* counter = new Count;
  counter->target = count;
  bus->BindMsg("^m (.*)", counter);
  bus->BindMsg("^ping (.*)", new Echo);
  bus->start(busAddress(port).c_str());
  if (!bus->lastError().empty()) {
    std::fprintf(stderr, "sink: %s\n", bus->lastError().c_str());
    return 1;
  }
  pause();  // ended by SIGTERM or a Die
  return 0;
}

int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    std::perror("rawsink: bind");
    std::exit(1);
  }
  return fd;
}

int connectTo(int port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "cannot connect to the raw sink on %d\n", port);
  std::exit(1);
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = write(fd, data, size);
    if (sent <= 0) std::exit(1);
    data += sent;
    size -= static_cast<size_t>(sent);
  }
}

// The raw baseline's receiver: counts lines, writes "done\n" after each N of them; in echo mode
// answers every line with the same line at once.
int runRawSink(int port, long count, bool echo) {
  int listener = listenOn(port);
  int fd = accept(listener, nullptr, nullptr);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<char> buffer(256 * 1024);
  long lines = 0;
  size_t partial = 0;
  while (true) {
    ssize_t got = read(fd, buffer.data() + partial, buffer.size() - partial);
    if (got <= 0) return 0;
    size_t end = partial + static_cast<size_t>(got);
    size_t start = 0;
    for (const char* p;
         (p = static_cast<const char*>(std::memchr(buffer.data() + start, '\n', end - start)));) {
      size_t next = static_cast<size_t>(p - buffer.data()) + 1;
      if (echo) writeAll(fd, buffer.data() + start, next - start);
      if (!echo && ++lines == count) {
        writeAll(fd, "done\n", 5);
        lines = 0;
      }
      start = next;
    }
    partial = end - start;
    std::memmove(buffer.data(), buffer.data() + start, partial);
  }
}

// ---------------------------------------------------------------------------------------------
// The measuring side

class Source : public IvyApplicationCallback {
 public:
  void OnApplicationConnected(IvyPeer*) override {
    change([&] { ++connected_; });
  }
  void OnApplicationDisconnected(IvyPeer*) override {
    change([&] { --connected_; });
  }
  void done() {
    change([&] { ++done_; });
  }
  void waitConnected(int peers) {
    wait([&] { return connected_ >= peers; });
  }
  void waitDone(int count) {
    wait([&] { return done_ >= count; });
  }
  void resetDone() {
    change([&] { done_ = 0; });
  }

  template <typename F>
  void change(F f) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      f();
    }
    changed_.notify_all();
  }
  template <typename P>
  void wait(P p) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, 60s, p)) {
      std::fprintf(stderr, "benchmark: timed out\n");
      std::exit(1);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int connected_ = 0;
  int done_ = 0;
};

struct DoneCallback : IvyMessageCallback {
  Source* source;
  void OnMessage(IvyPeer*, int, const char**) override { source->done(); }
};

// Messages per second from this process to `sinks` Ivy processes, the median of kRuns.
double ivyThroughput(int port, int sinks, long messages) {
  std::vector<pid_t> pids;
  for (int i = 0; i < sinks; ++i)
    pids.push_back(spawnSelf(
        {"sink", std::to_string(port), "Sink" + std::to_string(i), std::to_string(messages)}));
  Source source;
  DoneCallback done;
  done.source = &source;
  auto* bus = new Ivy("Source", "", &source, false);  // left to the end of the process
  bus->BindMsg("^done (.*)", &done);
  bus->start(busAddress(port).c_str());
  source.waitConnected(sinks);
  std::vector<double> rates;
  for (int run = 0; run < kRuns; ++run) {
    source.resetDone();
    Clock::time_point start = Clock::now();
    for (long i = 0; i < messages; ++i) bus->SendMsg("%s", kText.c_str());
    double sendTime = seconds(Clock::now() - start);
    source.waitDone(sinks);
    if (getenv("BENCH_DEBUG"))
      std::fprintf(stderr, "send loop %.3f s, total %.3f s\n", sendTime,
                   seconds(Clock::now() - start));
    rates.push_back(static_cast<double>(messages) / seconds(Clock::now() - start));
  }
  bus->stop();
  reap(pids);
  return median(rates);
}

struct Latency {
  double p50, p99;  // microseconds
};

Latency percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Round trips of "ping N" answered with "pong N" from the sink's callback; the next ping goes
// from this side's callback.
Latency ivyRoundTrip(int port, long trips) {
  pid_t pid = spawnSelf({"sink", std::to_string(port), "Echo", "1000000000"});
  Source source;
  auto* bus = new Ivy("Source", "", &source, false);
  struct Pong : IvyMessageCallback {
    Ivy* bus;
    Source* source;
    long trips, warmup = 1000, sent = 0;
    Clock::time_point sentAt;
    std::vector<double> samples;
    void OnMessage(IvyPeer*, int, const char**) override {
      Clock::time_point now = Clock::now();
      if (sent > warmup)
        samples.push_back(std::chrono::duration<double, std::micro>(now - sentAt).count());
      if (sent == warmup + trips) return source->done();
      next();
    }
    void next() {
      ++sent;
      sentAt = Clock::now();
      bus->SendMsg("ping %ld", sent);
    }
  } pong;
  pong.bus = bus;
  pong.source = &source;
  pong.trips = trips;
  bus->BindMsg("^pong (.*)", &pong);
  bus->start(busAddress(port).c_str());
  source.waitConnected(1);
  pong.next();
  source.waitDone(1);
  bus->stop();
  reap({pid});
  return percentiles(pong.samples);
}

// The same frames over plain TCP: written in 64 KiB batches (the machine's limit), or one write
// per frame (as a library that writes each message on its own).
double rawThroughput(int port, int sinks, long messages, bool batched) {
  std::vector<pid_t> pids;
  std::vector<int> fds;
  for (int i = 0; i < sinks; ++i) {
    pids.push_back(spawnSelf({"rawsink", std::to_string(port + i), std::to_string(messages)}));
    fds.push_back(connectTo(port + i));
  }
  std::string batch;
  while (batch.size() + kFrame.size() <= 64 * 1024) batch += kFrame;
  long perBatch = static_cast<long>(batch.size() / kFrame.size());
  std::vector<double> rates;
  for (int run = 0; run < kRuns; ++run) {
    Clock::time_point start = Clock::now();
    for (long sent = 0; sent < messages;) {
      long n = batched ? std::min(perBatch, messages - sent) : 1;
      for (int fd : fds) writeAll(fd, batch.data(), static_cast<size_t>(n) * kFrame.size());
      sent += n;
    }
    for (int fd : fds) {
      char reply[8];
      size_t got = 0;
      while (got < 5) {
        ssize_t r = read(fd, reply + got, 5 - got);
        if (r <= 0) std::exit(1);
        got += static_cast<size_t>(r);
      }
    }
    rates.push_back(static_cast<double>(messages) / seconds(Clock::now() - start));
  }
  for (int fd : fds) close(fd);
  reap(pids);
  return median(rates);
}

// Blocking write and read of one frame against an echoing process.
Latency rawPingPong(int port, long trips, long warmup) {
  int fd = connectTo(port);
  std::vector<double> samples;
  char reply[256];
  for (long i = 0; i < trips + 1000; ++i) {
    Clock::time_point start = Clock::now();
    writeAll(fd, kFrame.data(), kFrame.size());
    size_t got = 0;
    while (got < kFrame.size()) {
      ssize_t r = read(fd, reply + got, sizeof reply - got);
      if (r <= 0) std::exit(1);
      got += static_cast<size_t>(r);
    }
    if (i >= warmup)
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  close(fd);
  return percentiles(samples);
}

Latency rawRoundTrip(int port, long trips) {
  pid_t pid = spawnSelf({"rawecho", std::to_string(port)});
  Latency result = rawPingPong(port, trips, 1000);
  reap({pid});
  return result;
}

// The same between two processes of their own, neither of which has made a thread: the pinging
// one prints its p50 and p99 to a pipe.
Latency rawRoundTripApart(int port, long trips) {
  pid_t echo = spawnSelf({"rawecho", std::to_string(port)});
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string portText = std::to_string(port), tripsText = std::to_string(trips);
  char* argv[] = {selfPath.data(), const_cast<char*>("rawping"), portText.data(), tripsText.data(),
                  nullptr};
  pid_t ping;
  if (posix_spawn(&ping, selfPath.c_str(), &actions, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char text[128] = {};
  size_t got = 0;
  for (ssize_t r;
       got < sizeof text - 1 && (r = read(out[0], text + got, sizeof text - 1 - got)) > 0;)
    got += static_cast<size_t>(r);
  close(out[0]);
  waitpid(ping, nullptr, 0);
  reap({echo});
  Latency result{-1, -1};
  if (std::sscanf(text, "%lf %lf", &result.p50, &result.p99) != 2) std::exit(1);
  return result;
}

// One busy loop per core this process may use, each a process of its own at the same niceness.
std::vector<pid_t> startLoad() {
  cpu_set_t cores;
  int count = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) pids.push_back(spawnSelf({"spin"}));
  std::this_thread::sleep_for(200ms);
  return pids;
}

// Round trips idle and loaded, library and raw sockets side by side in each run.
void underLoad(int port, long trips, int runs) {
  std::printf("round trip, %ld after 1,000 of warm-up, medians of %d runs (us)\n", trips, runs);
  std::printf("%-7s %10s %10s %10s %10s %9s\n", "", "ivy p50", "ivy p99", "raw p50", "raw p99",
              "p99 ratio");
  for (bool loaded : {false, true}) {
    std::vector<pid_t> load;
    if (loaded) load = startLoad();
    std::vector<double> ivy50, ivy99, raw50, raw99;
    for (int run = 0; run < runs; ++run) {
      Latency ivy = ivyRoundTrip(port + 2 * run, trips);
      Latency raw = rawRoundTripApart(port + 2 * run + 1, trips);
      ivy50.push_back(ivy.p50);
      ivy99.push_back(ivy.p99);
      raw50.push_back(raw.p50);
      raw99.push_back(raw.p99);
    }
    reap(load);
    std::printf("%-7s %10.1f %10.1f %10.1f %10.1f %9.2f\n", loaded ? "loaded" : "idle",
                median(ivy50), median(ivy99), median(raw50), median(raw99),
                median(ivy99) / median(raw99));
  }
}

// Resident memory of an idle busprobe with one peer connected.
long busprobeIdleKiB(int port) {
  std::string probe = selfPath.substr(0, selfPath.rfind('/') + 1) + "busprobe";
  Source source;
  auto* bus = new Ivy("Watcher", "", &source, false);
  bus->start(busAddress(port).c_str());
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string bus_ = busAddress(port);
  char* argv[] = {probe.data(),
                  const_cast<char*>("-b"),
                  bus_.data(),
                  const_cast<char*>("-n"),
                  const_cast<char*>("Idle"),
                  const_cast<char*>("^Tevra Phonemes=(.*)"),
                  nullptr};
  pid_t pid;
  if (posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, environ) != 0) return -1;
  close(input[0]);
  source.waitConnected(1);
  std::this_thread::sleep_for(500ms);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long kib = -1;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) kib = std::atol(line.c_str() + 6);
  close(input[1]);  // end of its standard input: it leaves
  waitpid(pid, nullptr, 0);
  bus->stop();
  return kib;
}

long argument(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atol(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  selfPath = length > 0 ? std::string(path, static_cast<size_t>(length)) : argv[0];
  std::signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 5 && std::strcmp(argv[1], "sink") == 0)
    return runSink(std::atoi(argv[2]), argv[3], std::atol(argv[4]));
  if (argc == 4 && std::strcmp(argv[1], "rawsink") == 0)
    return runRawSink(std::atoi(argv[2]), std::atol(argv[3]), false);
  if (argc == 3 && std::strcmp(argv[1], "rawecho") == 0)
    return runRawSink(std::atoi(argv[2]), 0, true);
  if (argc == 4 && std::strcmp(argv[1], "rawping") == 0) {
    Latency trip = rawPingPong(std::atoi(argv[2]), std::atol(argv[3]), 1000);
    std::printf("%.2f %.2f\n", trip.p50, trip.p99);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "spin") == 0) {
    volatile unsigned long spins = 0;
    while (true) spins = spins + 1;
  }

  long messages = argument(argc, argv, "--messages", 500'000);
  long fanoutMessages = argument(argc, argv, "--fanout-messages", 200'000);
  int port = static_cast<int>(argument(argc, argv, "--port", 23500));
  if (argc >= 2 && std::strcmp(argv[1], "--under-load") == 0) {
    underLoad(port + 50, argument(argc, argv, "--round-trips", 5'000),
              static_cast<int>(argument(argc, argv, "--runs", 5)));
    return 0;
  }
  long trips = argument(argc, argv, "--round-trips", 20'000);
  kFanout = static_cast<int>(argument(argc, argv, "--fanout", 8));
  bool fanoutOnly = argument(argc, argv, "--fanout-only", 0) != 0;

  std::printf("40-byte messages, medians of %d runs; raw TCP sends the same 44-byte frames\n",
              kRuns);
  if (fanoutOnly) {
    std::printf("1->%d ivy %.0f msg/s\n", kFanout,
                ivyThroughput(port + 1, kFanout, fanoutMessages));
    return 0;
  }
  double ivy1 = ivyThroughput(port, 1, messages);
  double raw1 = rawThroughput(port + 10, 1, messages, true);
  double raw1each = rawThroughput(port + 20, 1, messages, false);
  std::printf(
      "1->1  ivy %10.0f msg/s | raw TCP batched %10.0f msg/s (ivy %.0f%%) | raw TCP one "
      "write per frame %9.0f msg/s\n",
      ivy1, raw1, 100 * ivy1 / raw1, raw1each);
  double ivy8 = ivyThroughput(port + 1, kFanout, fanoutMessages);
  double raw8 = rawThroughput(port + 30, kFanout, fanoutMessages, true);
  std::printf(
      "1->8  ivy %10.0f msg/s | raw TCP batched %10.0f msg/s (ivy %.0f%%)   [each message "
      "to 8 peers]\n",
      ivy8, raw8, 100 * ivy8 / raw8);
  Latency ivyTrip = ivyRoundTrip(port + 2, trips);
  Latency rawTrip = rawRoundTrip(port + 40, trips);
  std::printf(
      "round trip (%ld, answered from the callback)  ivy p50 %.1f us p99 %.1f us | raw TCP "
      "p50 %.1f us p99 %.1f us\n",
      trips, ivyTrip.p50, ivyTrip.p99, rawTrip.p50, rawTrip.p99);
  long kib = busprobeIdleKiB(port + 3);
  std::printf("busprobe idle resident memory, one peer connected: %ld KiB\n", kib);
  return 0;
}
