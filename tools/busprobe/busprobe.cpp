// busprobe: a command-line peer of an Ivy bus, for people and for scripts.
//
// It joins the bus, prints each peer's arrival and departure and each message that matches one of
// its expressions, and sends what it is told to (lines of standard input, --send texts). Script
// options wait for a peer, expect messages, ping or ask a peer to die, with a time limit. Typed
// lines that start with a dot are commands (.help lists them).
#include <fcntl.h>
#include <sys/time.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "expression.h"
#include "ivy/Ivy.h"

// The bus lives until the process ends (callbacks may still run during exit). Outside the
// anonymous namespace so that the pointer stays in memory, where the leak checker finds it.
Ivy* theBus = nullptr;

namespace {

// Printed whole on stdout by --help. A usage error prints a single line on stderr instead,
// pointing here. The exit status paragraph has to stay in step with ExitCode, and the default name
// with Options::name.
constexpr const char* kUsage =
    "Usage: busprobe [-b BUS] [-n NAME] [options] [REGEXP...]\n"
    "Joins an Ivy bus, prints each peer that connects or leaves and each message that matches\n"
    "one of the REGEXPs, and sends each line typed on standard input.\n"
    "\n"
    "  -b, --bus BUS         the bus: a.b.c.d:port, a shortened network (127:2010) or :port\n"
    "                        (default 127.255.255.255:2010)\n"
    "  -n, --name NAME       this peer's name on the bus (default busprobe)\n"
    "  --wait-for NAME       wait until a peer named NAME is connected before anything else\n"
    "  --send TEXT           send TEXT (repeatable; in order, after --wait-for; after it, a\n"
    "                        text that reaches no subscription yet is sent again for 2 s)\n"
    "  --expect REGEXP       subscribe to REGEXP and wait for --count messages matching it\n"
    "                        (repeatable; the count is over all of them)\n"
    "  --count N             how many messages --expect waits for (default 1)\n"
    "  --die NAME            ask every peer named NAME to end (waits until one is connected)\n"
    "  --ping NAME           ping a peer named NAME and print the round trip\n"
    "  --timeout SECONDS     give up after SECONDS (decimals allowed); without it, wait forever\n"
    "  --json                print one JSON object per line instead of text\n"
    "  -t, --timestamps      start each line with the time it was printed\n"
    "  -v, --verbose         trace the library's connections and protocol errors on stderr\n"
    "  --version             print the version and exit\n"
    "  -h, --help            print this help and exit\n"
    "\n"
    "A REGEXP without a capturing group prints the whole message.\n"
    "\n"
    "With any of --wait-for, --send, --expect, --die or --ping busprobe runs as a script: it does\n"
    "those in that order and exits; standard input is not read. Otherwise it sends each line of\n"
    "standard input and ends at its end (with --timeout: when the time is up). A typed line that\n"
    "starts with a dot is a command (.help lists them); '..' sends a text that starts with a dot.\n"
    "\n"
    "Exit status: 0 done (or ended by SIGINT, SIGTERM or a Die from the bus); 1 time up before\n"
    "what was waited for happened; 2 bad command line or expression; 3 the bus cannot be joined.\n";

constexpr const char* kCommands =
    ".help                   this list\n"
    ".who                    the peers connected now and their subscriptions\n"
    ".bind REGEXP            subscribe to REGEXP (prints its id)\n"
    ".unbind ID              drop the subscription with that id\n"
    ".ping NAME              ping a peer named NAME and print the round trip\n"
    ".die NAME               ask every peer named NAME to end\n"
    ".direct NAME ID TEXT    send a direct message to every peer named NAME\n"
    ".quit                   leave the bus and end\n"
    "..TEXT                  send .TEXT; any line that does not start with a dot is sent as it "
    "is\n";

// These numbers are the process's exit status, which scripts test, so changing one changes the
// command-line interface. Because kDone is 0, "no exit code yet" is written as -1 in endRequest
// and in parseOptions().
enum ExitCode { kDone = 0, kTimedOut = 1, kUsageError = 2, kBusError = 3 };

// The command line after parsing. An empty waitFor, die or ping means that the step was not asked
// for, so `--ping ""` does nothing. A null `bus` is handed to Ivy::start() as it is.
struct Options {
  const char* bus = nullptr;
  std::string name = "busprobe";
  std::vector<std::string> regexps;
  std::vector<std::string> expects;
  std::vector<std::string> sends;
  std::string waitFor, die, ping;
  long count = 1;
  // Negative means no limit. Zero is a real limit: the deadline is then the moment the Probe is
  // built, and a condition already met at its first check still succeeds.
  double timeoutSeconds = -1;
  bool json = false;
  bool verbose = false;
  bool timestamps = false;
  // Plain REGEXPs do not count here: with those alone the probe stays in its listening mode and
  // reads standard input. A new script option must be added to this test, or run() would never
  // reach its step.
  bool script() const {
    return !waitFor.empty() || !sends.empty() || !expects.empty() || !die.empty() || !ping.empty();
  }
};

// Everything here is reached from the library's threads too; none of it is ever destroyed.
std::mutex& outputMutex = *new std::mutex;
// Plain bools, set in main() before the bus exists and left alone afterwards, so the library's
// threads can read them without a lock.
bool jsonOutput = false;
bool timestampOutput = false;
#if defined(_WIN32)
// Windows polls no pipe or console beside the rest: a thread reads standard input into `input`,
// and the main loop waits on a condition variable that it and wakeMain() signal.
struct MainWake {
  std::mutex mutex;
  std::condition_variable changed;
  // Remembers a wake-up that comes while the main loop is not waiting; a notification by itself
  // would be lost then. waitOnce() clears it.
  bool woken = false;
  std::string input;
  bool inputEnded = false;
};
MainWake& mainWake = *new MainWake;
#else
// A byte written to the second end makes poll() in waitOnce() return. The byte stays in the pipe
// until it is drained, so a wake-up sent just before poll() starts still counts.
int wakePipe[2] = {-1, -1};
#endif
// Grows with each message that reaches an --expect subscription, from the moment the bus starts.
// Replies that come in while run() is still busy with an earlier step are therefore already
// counted when it gets to the wait.
std::atomic<long> expectedSeen{0};
std::atomic<int> endRequest{-1};  // an exit code once a signal or a Die asks to end
// Peers whose "connected" line has been printed and whose "disconnected" line has not; guarded by
// outputMutex. A peer counts as there for the script only once its line is out, so that what
// the script prints next never comes before it.
std::multiset<std::string>& announcedPeers = *new std::multiset<std::string>;

// Makes waitOnce() return so that its caller looks at the shared state again. Change that state
// first and call this afterwards: the other way round, the main loop could look too early and then
// go back to sleep.
void wakeMain() {
#if defined(_WIN32)
  {
    std::lock_guard<std::mutex> lock(mainWake.mutex);
    mainWake.woken = true;
  }
  mainWake.changed.notify_all();
#else
  char byte = 1;
  // The result can be ignored because the pipe does not block: a write fails for lack of room only
  // when unread bytes are waiting, and those wake the main loop just as well. write() is also one
  // of the calls allowed inside a signal handler.
  ssize_t ignored = write(wakePipe[1], &byte, 1);
  (void)ignored;
#endif
}

#if defined(_WIN32)
// The thread is detached because it spends its life blocked in _read(), and nothing here could
// interrupt it in order to join it.
void startInputReader() {
  std::thread([] {
    char chunk[4096];
    for (;;) {
      int got = _read(0, chunk, sizeof chunk);
      {
        std::lock_guard<std::mutex> lock(mainWake.mutex);
        // Both the end of input (0) and a read error (-1) count as the end. The flag is set under
        // the same lock as the data, so the main loop cannot see the end before the last bytes.
        if (got > 0)
          mainWake.input.append(chunk, static_cast<size_t>(got));
        else
          mainWake.inputEnded = true;
      }
      mainWake.changed.notify_all();
      if (got <= 0) return;
    }
  }).detach();
}
#endif

// Up to `size` bytes of standard input, waiting for them; 0 at its end.
long readInput(char* data, size_t size) {
#if defined(_WIN32)
  std::lock_guard<std::mutex> lock(mainWake.mutex);
  // Does not wait here: waitOnce() calls down to this once there is data or the end has been
  // reached, so 0 bytes means the end. What exceeds `size` stays in the buffer and makes the next
  // waitOnce() return at once.
  size_t taken = std::min(size, mainWake.input.size());
  std::memcpy(data, mainWake.input.data(), taken);
  mainWake.input.erase(0, taken);
  return static_cast<long>(taken);
#else
  return static_cast<long>(read(STDIN_FILENO, data, size));
#endif
}

// Does no more than store and wake, since it may interrupt any code, even code that holds
// outputMutex. The main loop then sees endRequest, stops the bus and exits with 0.
void onSignal(int) {
  endRequest.store(kDone);
  wakeMain();
}

// JSON text: valid UTF-8 passes; control bytes and bytes that are not UTF-8 become \u00XX.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The sequence length read from the lead byte's top bits: 110 gives 2, 1110 gives 3, 11110
    // gives 4. A continuation byte or any other value gives 0 and ends up escaped. For C3 A9 (é),
    // C3 >> 5 is 6, so the length is 2.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) >> 6) == 2;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (valid && length > 1) {
      out.append(text.substr(i, length));
      // The loop's own ++i steps over the lead byte, so only the continuation bytes are skipped
      // here.
      i += length - 1;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    }
  }
  return out + '"';
}

// The wall-clock time now: "HH:MM:SS.mmm " in local time before a text line, a field
// "time":SECONDS.mmm (since the epoch) at the start of a JSON object.
std::string stamped(const std::string& line) {
  timeval now;
  gettimeofday(&now, nullptr);
  char text[64];
  const int milliseconds = static_cast<int>(now.tv_usec / 1000);
  if (jsonOutput) {
    std::snprintf(text, sizeof text, "{\"time\":%lld.%03d,", static_cast<long long>(now.tv_sec),
                  milliseconds);
    // The opening brace of `line` is dropped because `text` brings its own, followed by a comma. A
    // JSON line given to emit() must thus start with '{' and hold at least one field:
    // {"event":"die"} becomes {"time":12.345,"event":"die"}.
    return text + line.substr(1);
  }
  tm local;
  time_t seconds = now.tv_sec;
#if defined(_WIN32)
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min,
                local.tm_sec, milliseconds);
  return text + line;
}

// Prints one line, given without its line end. The main thread and the library's threads both come
// here, so the lock keeps lines whole, and the flush lets a program reading through a pipe see
// each one at once. Don't call it with outputMutex held: that mutex is not recursive, and the
// thread would block on itself.
void emit(const std::string& text) {
  const std::string line = timestampOutput ? stamped(text) : text;
  std::lock_guard<std::mutex> lock(outputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Goes to stderr, so that stdout holds just the events, which matters with --json. It takes
// outputMutex as emit() does, with the same ban on calling it while holding the lock.
void complain(const std::string& text) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::fprintf(stderr, "busprobe: %s\n", text.c_str());
}

// A piece of a JSON object without braces or outer commas; the caller puts it after its "event"
// field.
std::string peerFields(IvyPeer* peer) {
  return "\"name\":" + jsonString(peer->name()) + ",\"host\":" + jsonString(peer->host()) +
         ",\"port\":" + std::to_string(peer->port());
}

// Turns the library's connection callbacks into output lines and keeps announcedPeers up to date,
// which peerConnected() reads from the main thread.
class PeerWatcher : public IvyApplicationCallback {
 public:
  void OnApplicationConnected(IvyPeer* peer) override { report("connected", peer); }
  void OnApplicationDisconnected(IvyPeer* peer) override { report("disconnected", peer); }

 private:
  // The inner block ends before emit(), because emit() takes outputMutex again. The wake-up comes
  // last, so a script waiting in waitUntil() checks its peer again after both the set and the
  // output have changed.
  static void report(const char* what, IvyPeer* peer) {
    {
      std::lock_guard<std::mutex> lock(outputMutex);
      if (std::string_view(what) == "connected") {
        announcedPeers.insert(peer->name());
      } else {
        // Erases through the iterator to remove one entry. Several peers may share a name, and
        // erasing by value would drop them all: with two agents named A, one leaving must still
        // leave one A in the set.
        auto found = announcedPeers.find(peer->name());
        if (found != announcedPeers.end()) announcedPeers.erase(found);
      }
    }
    if (jsonOutput)
      emit(std::string("{\"event\":\"") + what + "\"," + peerFields(peer) + "}");
    else
      emit(peer->name() + " " + what + " (" + peer->host() + ":" + std::to_string(peer->port()) +
           ")");
    wakeMain();
  }
};

class MessagePrinter;
// Every printer bound during the run, unbound ones included (a message already queued for one
// may still reach it).
std::vector<MessagePrinter*>& printers = *new std::vector<MessagePrinter*>;

// Prints the messages of one subscription. It keeps the expression as the user typed it, which may
// differ from the one Probe::bind() gives to the bus.
class MessagePrinter : public IvyMessageCallback {
 public:
  MessagePrinter(std::string regexp, bool expected)
      : regexp_(std::move(regexp)), expected_(expected) {}
  void OnMessage(IvyPeer* peer, int argc, const char** argv) override {
    std::string line;
    if (jsonOutput) {
      line = "{\"event\":\"message\"," + peerFields(peer) + ",\"regexp\":" + jsonString(regexp_) +
             ",\"args\":[";
      for (int i = 0; i < argc; ++i) {
        if (i > 0) line += ',';
        line += jsonString(argv[i]);
      }
      line += "]}";
    } else {
      line = peer->name() + " sent '" + regexp_ + "':";
      // Each captured group gets its own brackets: `pos (.*) (.*)` on "pos 3 4" prints [3] [4].
      for (int i = 0; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
    }
    emit(line);
    if (expected_) {
      // Counted after the line is printed, so a script whose last expected message has come cannot
      // exit before that message is on stdout.
      expectedSeen.fetch_add(1);
      wakeMain();
    }
  }

 private:
  std::string regexp_;
  bool expected_;
};

// The whole text must be a number: "12x" stops at the x and is refused, and "" is caught by its
// first character. A number too large for strtol comes back as the largest long, which the upper
// bound refuses.
bool parseCount(const char* text, long& count) {
  char* end = nullptr;
  count = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && count >= 1 && count <= 1'000'000'000;
}

// The bounds also refuse what strtod accepts as words: "inf" is above the limit and "nan" fails
// both comparisons. The limit of 1e7 seconds makes 1e13 microseconds in Probe's constructor, well
// within 64 bits.
bool parseSeconds(const char* text, double& seconds) {
  char* end = nullptr;
  seconds = std::strtod(text, &end);
  return *text != '\0' && *end == '\0' && seconds >= 0 && seconds <= 1e7;
}

// Returns -1 when the command line is good, else the exit code.
int parseOptions(int argc, char** argv, Options& options) {
  auto usageError = [](const std::string& text) {
    complain(text + " (busprobe --help lists the options)");
    return kUsageError;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument as the option's value, whatever it looks like, and moves `i` past
    // it, so `--send --json` sends the text "--json".
    auto value = [&](const char*& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (arg == "-h" || arg == "--help") {
      // Returns at once, so the arguments after it are not checked. The same holds for --version
      // below.
      std::fputs(kUsage, stdout);
      return kDone;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "-v" || arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "-t" || arg == "--timestamps") {
      options.timestamps = true;
    } else if (arg == "--version") {
      std::printf("busprobe (Kavel) %s\n", KAVEL_PROGRAM_VERSION);
      return kDone;
    } else if (arg == "-b" || arg == "--bus" || arg == "-n" || arg == "--name" ||
               arg == "--wait-for" || arg == "--send" || arg == "--expect" || arg == "--count" ||
               arg == "--die" || arg == "--ping" || arg == "--timeout") {
      if (!value(v)) return usageError(std::string(arg) + " needs a value");
      if (arg == "-b" || arg == "--bus") options.bus = v;
      if (arg == "-n" || arg == "--name") options.name = v;
      if (arg == "--wait-for") options.waitFor = v;
      if (arg == "--send") options.sends.emplace_back(v);
      if (arg == "--expect") options.expects.emplace_back(v);
      if (arg == "--die") options.die = v;
      if (arg == "--ping") options.ping = v;
      if (arg == "--count" && !parseCount(v, options.count))
        return usageError("--count needs a whole number from 1 up, not '" + std::string(v) + "'");
      if (arg == "--timeout" && !parseSeconds(v, options.timeoutSeconds))
        return usageError("--timeout needs a number of seconds, not '" + std::string(v) + "'");
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      return usageError("unknown option '" + std::string(arg) + "'");
    } else {
      if (arg == "--") {
        for (++i; i < argc; ++i) options.regexps.emplace_back(argv[i]);
        break;
      }
      options.regexps.emplace_back(arg);
    }
  }
  if (options.name.empty() || options.name.find('\n') != std::string::npos)
    return usageError("the name must be a non-empty line");
  return -1;
}

// Runs on the main thread, either as a script or as a listener. The callbacks and hooks on the bus
// don't touch its members: they pass news through the globals above and wakeMain(), and so the
// members need no lock.
class Probe {
 public:
  explicit Probe(const Options& options) : options_(options) {
    // The time limit starts here, before the bus is joined, and covers the whole run rather than
    // each wait.
    if (options.timeoutSeconds >= 0)
      deadline_ = Clock::now() +
                  std::chrono::microseconds(static_cast<int64_t>(options.timeoutSeconds * 1e6));
  }
  int run();

 private:
  using Clock = std::chrono::steady_clock;
  // How long send() repeats a text that has reached nobody, unless the deadline comes sooner.
  static constexpr auto kSubscribeGrace = std::chrono::seconds(2);
  // Waits for a wake-up or the deadline; reads standard input when `readInput`. False when the
  // time is up or an end was requested.
  bool waitOnce(bool readInput);
  // Blocks until `done` holds. False means that the time is up (already reported) or that an end
  // was requested (not reported here); the caller leaves through finish() in both cases.
  bool waitUntil(const char* what, bool (Probe::*done)());
  bool peerConnected(const std::string& name);
  bool waitForPeerDone() { return peerConnected(options_.waitFor); }
  bool dieTargetDone() { return peerConnected(options_.die); }
  bool pingTargetDone() { return peerConnected(options_.ping); }
  // The count is a total over all --expect expressions: with two of them and --count 3, three
  // matches of the first are enough.
  bool expectDone() { return expectedSeen.load() >= options_.count; }
  bool never() { return false; }
  // untilHeard: after --wait-for, sent again while it reaches no expression (kSubscribeGrace).
  void send(const std::string& text, bool untilHeard = false);
  void sendInputLines(bool& inputOpen);
  // A typed line: a dot command, or a text to send.
  void handleLine(const std::string& line);
  void command(const std::string& name, const std::string& rest);
  void who();
  void direct(const std::string& rest);
  // Subscribes to `regexp`, printing the whole message when it has no capturing group; returns
  // the id, or -1 after reporting why not.
  int bind(const std::string& regexp, bool expected);
  void reportPing(const std::string& name, int64_t microseconds);
  void reportDie(const std::string& name, int count);
  int finish(int code);

  // A reference, so the Options given to the constructor must outlive the probe; main() holds
  // both.
  const Options& options_;
  Ivy* bus_ = nullptr;
  // The largest time point stands for "no limit" and is tested for before any timeout is computed.
  Clock::time_point deadline_ = Clock::time_point::max();
  // Input bytes read so far that do not yet make a whole line.
  std::string input_;
  bool inputOpen_ = true;
  bool quit_ = false;
  std::set<int> bound_;  // ids of this probe's subscriptions
};

// Needs both views: announcedPeers tells that the arrival has been printed, the bus tells that the
// peer is there now. The lock is given back before the bus is asked, since the library's threads
// need it to print.
bool Probe::peerConnected(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(outputMutex);
    if (announcedPeers.count(name) == 0) return false;
  }
  for (const std::string& peer : bus_->peerNames())
    if (peer == name) return true;
  return false;
}

bool Probe::waitOnce(bool readInput) {
  // Tested before sleeping, so that an end requested while the main thread was doing something
  // else is acted on at once.
  if (endRequest.load() >= 0) return false;
  int timeout = -1;
  if (deadline_ != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() < 0) return false;
    // The cast to milliseconds rounds down, so 1 is added to avoid waking just short of the
    // deadline and spinning: 1.4 ms left gives 1, then a wait of 2. The cap of one minute keeps
    // the value within an int; a longer wait simply takes several calls.
    timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
  }
#if defined(_WIN32)
  bool inputReady = false;
  {
    std::unique_lock<std::mutex> lock(mainWake.mutex);
    // Used as the wait's condition, so that a wake-up sent before the wait began, or one without
    // cause, is handled correctly.
    auto ready = [&] {
      return mainWake.woken ||
             (readInput && inputOpen_ && (!mainWake.input.empty() || mainWake.inputEnded));
    };
    if (timeout < 0)
      mainWake.changed.wait(lock, ready);
    else
      mainWake.changed.wait_for(lock, std::chrono::milliseconds(timeout), ready);
    mainWake.woken = false;
    inputReady = readInput && inputOpen_ && (!mainWake.input.empty() || mainWake.inputEnded);
  }
  if (inputReady) sendInputLines(inputOpen_);
#else
  pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  // Standard input is left out when it is not wanted or has ended; at its end it would be reported
  // as ready each time and turn the wait into a busy loop.
  int ready = poll(fds, readInput && inputOpen_ ? 2 : 1, timeout);
  if (ready > 0 && fds[0].revents) {
    char drain[64];
    // Empties the pipe, however many wake-ups have piled up. The loop ends because the pipe does
    // not block; on a blocking one the last read() would hang. Draining comes before the caller
    // checks its condition, so a later change brings a new byte.
    while (read(wakePipe[0], drain, sizeof drain) > 0) {
    }
  }
  if (ready > 0 && readInput && inputOpen_ && fds[1].revents) sendInputLines(inputOpen_);
#endif
  // True says merely that waiting may go on, not that something happened: poll() may have reached
  // its one-minute cap. Callers test their own condition and call again.
  return endRequest.load() < 0;
}

bool Probe::waitUntil(const char* what, bool (Probe::*done)()) {
  // The condition is tested before the clock, so something already true succeeds even with
  // --timeout 0.
  while (!(this->*done)()) {
    if (!waitOnce(false)) {
      if (endRequest.load() < 0) {
        if (options_.json)
          emit(std::string("{\"event\":\"timeout\",\"waiting_for\":") + jsonString(what) + "}");
        complain(std::string("time is up waiting for ") + what);
      }
      return false;
    }
  }
  return true;
}

void Probe::send(const std::string& text, bool untilHeard) {
  // The text goes through "%s" so that a percent sign in it is sent as it is. The count is the
  // number of subscriptions reached.
  int count = bus_->SendMsg("%s", text.c_str());
  // An agent may subscribe just after it has joined, so the peer waited for can be connected
  // before its expressions are known: a text that reached none is sent again for a moment. A
  // send that reached no expression delivered nothing, so nothing arrives twice.
  if (untilHeard && text.find('\n') == std::string::npos) {
    // The retries respect --timeout too: with 0.5 s left they stop after 0.5 s, not 2 s.
    Clock::time_point giveUp = std::min(deadline_, Clock::now() + kSubscribeGrace);
    while (count == 0 && endRequest.load() < 0 && Clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      count = bus_->SendMsg("%s", text.c_str());
    }
  }
  // A line feed can come from --send alone, as typed input is cut at line feeds before it gets
  // here. Such a text is not repeated above.
  if (text.find('\n') != std::string::npos) complain(bus_->lastError());
  if (options_.json)
    emit("{\"event\":\"sent\",\"text\":" + jsonString(text) +
         ",\"count\":" + std::to_string(count) + "}");
  else
    emit("sent '" + text + "' to " + std::to_string(count) + " expression(s)");
}

// Does one read and handles each complete line in it. A line may arrive in pieces: "ab\ncd"
// handles "ab" and keeps "cd" in input_ until a later read brings its line end.
void Probe::sendInputLines(bool& inputOpen) {
  char chunk[4096];
  long got = readInput(chunk, sizeof chunk);
  if (got <= 0) {
    inputOpen = false;
    if (!input_.empty()) send(input_);
    input_.clear();
    return;
  }
  input_.append(chunk, static_cast<size_t>(got));
  size_t lineEnd;
  while ((lineEnd = input_.find('\n')) != std::string::npos) {
    std::string line = input_.substr(0, lineEnd);
    // Drops the carriage return of input written with Windows line ends, which would otherwise be
    // sent as part of the text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    input_.erase(0, lineEnd + 1);
    handleLine(line);
    if (quit_) {
      // Closing the input ends the loop in run(); lines already read after .quit are not handled.
      inputOpen = false;
      return;
    }
  }
}

void Probe::handleLine(const std::string& line) {
  // An empty line is sent too, as an empty text.
  if (line.empty() || line[0] != '.') return send(line);
  if (line.size() > 1 && line[1] == '.') return send(line.substr(1));
  // Splits at the first space, and the rest keeps its own spaces: ".bind ^a b" has its space at 5,
  // which gives the name "bind" (4 characters from 1) and the rest "^a b".
  const size_t space = line.find(' ');
  command(line.substr(1, space == std::string::npos ? std::string::npos : space - 1),
          space == std::string::npos ? "" : line.substr(space + 1));
}

int Probe::bind(const std::string& regexp, bool expected) {
  // Without a group the sender would hand over nothing of the message: the expression is
  // bound inside one that captures the whole line (the text printed stays the one given).
  size_t offset = 0;
  std::string message;
  // Compiled here just to count the groups. An expression that does not compile is bound
  // unchanged, so that the bus refuses it and supplies the error text reported below.
  auto compiled = ivy::Expression::compile(regexp, offset, message);
  // The inner (?:...) holds alternatives together: "on|off" becomes "^(.*(?:on|off).*)$". Without
  // it the bar would split the whole pattern, and each half would lose one of the anchors.
  const std::string bound =
      compiled && compiled->groupCount() == 0 ? "^(.*(?:" + regexp + ").*)$" : regexp;
  // Owned here until the bus has accepted it, so a refused expression frees its printer on return.
  auto printer = std::make_unique<MessagePrinter>(regexp, expected);
  const int id = bus_->BindMsg(bound.c_str(), printer.get());
  if (id < 0) {
    std::string why = bus_->lastError();
    if (bound != regexp) {  // name the expression as it was given
      const size_t at = why.find(bound);
      if (at != std::string::npos) why.replace(at, bound.size(), regexp);
    }
    complain(why);
    return -1;
  }
  printers.push_back(printer.release());  // the bus may call it until the run ends
  bound_.insert(id);
  return id;
}

void Probe::reportPing(const std::string& name, int64_t microseconds) {
  if (options_.json)
    emit("{\"event\":\"ping\",\"name\":" + jsonString(name) +
         ",\"microseconds\":" + std::to_string(microseconds) + "}");
  else
    emit("ping " + name + ": " + std::to_string(microseconds) + " us");
}

void Probe::reportDie(const std::string& name, int count) {
  if (options_.json)
    emit("{\"event\":\"die_sent\",\"name\":" + jsonString(name) +
         ",\"count\":" + std::to_string(count) + "}");
  else
    emit("asked " + std::to_string(count) + " peer(s) named " + name + " to die");
}

void Probe::who() {
  // A copy of the state at this moment, from which either a single JSON line or several text lines
  // are made. The text lines are printed one by one, so an event from another thread can appear
  // between them.
  const std::vector<IvyPeerSubscriptions> peers = bus_->peerSubscriptions();
  if (options_.json) {
    std::string line = "{\"event\":\"who\",\"peers\":[";
    for (size_t i = 0; i < peers.size(); ++i) {
      if (i > 0) line += ',';
      line += "{\"name\":" + jsonString(peers[i].name) + ",\"subscriptions\":[";
      for (size_t k = 0; k < peers[i].expressions.size(); ++k)
        line.append(k ? "," : "").append(jsonString(peers[i].expressions[k]));
      line += "]}";
    }
    emit(line + "]}");
    return;
  }
  emit(std::to_string(peers.size()) + " peer(s)");
  for (const IvyPeerSubscriptions& peer : peers) {
    emit(peer.name + ": " + std::to_string(peer.expressions.size()) + " subscription(s)");
    for (const std::string& expression : peer.expressions) emit("  '" + expression + "'");
  }
}

// ".direct NAME ID TEXT"
void Probe::direct(const std::string& rest) {
  const size_t first = rest.find(' ');
  // When there is no first space, the "not found" value is carried over, so one test of `second`
  // further down covers both missing parts.
  const size_t second = first == std::string::npos ? first : rest.find(' ', first + 1);
  const std::string peer = rest.substr(0, first);
  // For "Agent 5 hi there" the spaces are at 5 and 7, so the id is 1 character from 6, "5", and
  // the body starts at 8: "hi there".
  const std::string idText =
      first == std::string::npos ? "" : rest.substr(first + 1, second - first - 1);
  char* end = nullptr;
  const long id = std::strtol(idText.c_str(), &end, 10);
  // Must come before the body is cut out: with `second` not found, second + 1 would wrap to 0 and
  // the whole line would become the body.
  if (peer.empty() || idText.empty() || *end != '\0' || second == std::string::npos)
    return complain("usage: .direct NAME ID TEXT");
  const std::string body = rest.substr(second + 1);
  const int count = bus_->SendDirectMsg(peer.c_str(), static_cast<int>(id), body.c_str());
  if (options_.json)
    emit("{\"event\":\"direct_sent\",\"name\":" + jsonString(peer) +
         ",\"id\":" + std::to_string(id) + ",\"text\":" + jsonString(body) +
         ",\"count\":" + std::to_string(count) + "}");
  else
    emit("sent direct message " + std::to_string(id) + " to " + std::to_string(count) +
         " peer(s) named " + peer);
}

// Runs one dot command, its name given without the dot. A command that needs an argument is
// matched first with a non-empty `rest`; the same names are listed again near the end to say what
// is missing.
void Probe::command(const std::string& name, const std::string& rest) {
  const bool json = options_.json;
  if (name == "help") {
    // The list goes out directly rather than through emit(), so it gets neither a time stamp nor
    // JSON form, but it takes the same lock to stay in one piece.
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fputs(kCommands, stdout);
    std::fflush(stdout);
  } else if (name == "quit") {
    quit_ = true;
  } else if (name == "who") {
    who();
  } else if (name == "bind" && !rest.empty()) {
    const int id = bind(rest, false);
    if (id < 0) return;
    if (json)
      emit("{\"event\":\"bound\",\"id\":" + std::to_string(id) + ",\"regexp\":" + jsonString(rest) +
           "}");
    else
      emit("bound " + std::to_string(id) + ": '" + rest + "'");
  } else if (name == "unbind" && !rest.empty()) {
    char* end = nullptr;
    const long id = std::strtol(rest.c_str(), &end, 10);
    // Erasing from bound_ doubles as the check that the id is one of this probe's and still bound;
    // a second .unbind of the same id is refused here and does not reach the bus.
    if (*end != '\0' || bound_.erase(static_cast<int>(id)) == 0)
      return complain("no subscription of this probe has the id '" + rest + "'");
    bus_->UnbindMsg(static_cast<int>(id));
    if (json)
      emit("{\"event\":\"unbound\",\"id\":" + std::to_string(id) + "}");
    else
      emit("unbound " + std::to_string(id));
  } else if (name == "ping" && !rest.empty()) {
    // The main thread waits here for up to 5 seconds; lines typed meanwhile are handled
    // afterwards.
    const int64_t microseconds = bus_->Ping(rest.c_str(), 5000);
    if (microseconds < 0) return complain("no answer to the ping from " + rest);
    reportPing(rest, microseconds);
  } else if (name == "die" && !rest.empty()) {
    // Unlike --die, this does not wait for such a peer to connect; the printed count tells how
    // many were asked.
    reportDie(rest, bus_->SendDieMsg(rest.c_str()));
  } else if (name == "direct") {
    direct(rest);
  } else if (name == "bind" || name == "unbind" || name == "ping" || name == "die") {
    complain("." + name + " needs " +
             (name == "bind"     ? "a REGEXP"
              : name == "unbind" ? "an ID"
                                 : "a NAME"));
  } else {
    complain("unknown command '." + name + "' (.help lists the commands)");
  }
}

int Probe::finish(int code) {
  bus_->stop();  // Bye to every peer, after what was sent has gone out
  // A requested end wins over `code`: when Ctrl-C interrupts a wait, run() passes kTimedOut
  // because waitUntil() returned false, yet the exit status is 0.
  return endRequest.load() >= 0 ? endRequest.load() : code;
}

// Sets everything up before start(): the subscriptions and both hooks are in place when the first
// peer connects, so nothing early is missed. From start() on, the ways out go through finish(),
// except when the bus cannot be joined.
int Probe::run() {
  bus_ = theBus = new Ivy(options_.name.c_str(), (options_.name + " Ready").c_str(),
                          new PeerWatcher, options_.verbose);
  // Both lists are bound alike; comparing the list's address with that of `expects` marks the
  // printers whose messages count for --expect.
  for (const auto* list : {&options_.regexps, &options_.expects}) {
    for (const std::string& regexp : *list)
      if (bind(regexp, list == &options_.expects) < 0) return kUsageError;
  }
  bus_->setDieHook([] {
    if (jsonOutput)
      emit("{\"event\":\"die\"}");
    else
      emit("asked to die by a peer");
    // The hook just records the request; the main thread stops the bus in finish().
    endRequest.store(kDone);
    wakeMain();
  });
  bus_->setDirectMessageHook([](IvyPeer* peer, int id, const char* text) {
    if (jsonOutput)
      emit("{\"event\":\"direct\"," + peerFields(peer) + ",\"id\":" + std::to_string(id) +
           ",\"text\":" + jsonString(text) + "}");
    else
      emit("direct message from " + peer->name() + " (" + std::to_string(id) + "): " + text);
  });
  bus_->start(options_.bus);
  if (!bus_->lastError().empty()) return complain(bus_->lastError()), kBusError;

  if (!options_.script()) {
    // Ends when standard input does, on .quit, at the deadline or on a requested end. The work is
    // done inside waitOnce(), which hands typed lines to sendInputLines().
    while (inputOpen_ && waitOnce(true)) {
    }
    // With --timeout, the end of the input does not end the run: `echo hi | busprobe --timeout 5
    // REGEXP` sends its line and goes on printing matches until the 5 seconds are up.
    if (endRequest.load() < 0 && options_.timeoutSeconds >= 0 && !quit_)
      while (waitOnce(false)) {
      }
    return finish(kDone);
  }
  if (!options_.waitFor.empty() && !waitUntil(options_.waitFor.c_str(), &Probe::waitForPeerDone))
    return finish(kTimedOut);
  // A text is repeated just when --wait-for was given; otherwise there may be nobody to wait for,
  // and it is sent once.
  for (const std::string& text : options_.sends) send(text, !options_.waitFor.empty());
  if (!options_.die.empty()) {
    if (!waitUntil(options_.die.c_str(), &Probe::dieTargetDone)) return finish(kTimedOut);
    reportDie(options_.die, bus_->SendDieMsg(options_.die.c_str()));
  }
  if (!options_.ping.empty()) {
    if (!waitUntil(options_.ping.c_str(), &Probe::pingTargetDone)) return finish(kTimedOut);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    // Ping() gets what is left of the time limit, at least 1 ms in case the deadline has just
    // passed, or 5 seconds when there is no limit. The upper clamp keeps the value within an int.
    int timeoutMs = deadline_ == Clock::time_point::max()
                        ? 5000
                        : static_cast<int>(std::clamp<int64_t>(left.count(), 1, 1 << 30));
    int64_t microseconds = bus_->Ping(options_.ping.c_str(), timeoutMs);
    if (microseconds < 0) {
      complain("no answer to the ping from " + options_.ping);
      return finish(kTimedOut);
    }
    reportPing(options_.ping, microseconds);
  }
  if (!options_.expects.empty() && !waitUntil("the expected messages", &Probe::expectDone))
    return finish(kTimedOut);
  return finish(kDone);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int code = parseOptions(argc, argv, options);
  if (code >= 0) return code;
  jsonOutput = options.json;
  timestampOutput = options.timestamps;
#if defined(_WIN32)
  // Lines end with a line feed alone, as on Linux, and input bytes pass unchanged.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  startInputReader();
#else
  // The pipe must exist before the signal handlers are installed and the bus is started, since
  // both write to it. O_NONBLOCK is relied on twice: the handler must not block on a full pipe,
  // and the draining loop in waitOnce() ends when the pipe is empty.
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    complain(std::string("cannot create a pipe: ") + std::strerror(errno));
    return kBusError;
  }
  // Writing to a pipe or socket whose reader has gone then returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  Probe probe(options);
  return probe.run();
}
