// kavel-say [-b BUS] [-l fr|en] [--timeout SECONDS] TEXT...
// Joins the bus, waits for Kavel, sends it "Kavel Say=TEXT" ("Kavel Say:fr=TEXT" with -l) and
// leaves. The text is checked here first with the rules Kavel applies, so that a text Kavel would
// refuse is refused at once, on the command line. Exit status: 0 once sent, 1 when no Kavel (that
// takes Say messages) is on the bus within the time, 2 for a bad command line or text, 3 when the
// bus cannot be joined.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ivy/Ivy.h"
#include "text/text_speech.h"

namespace {

constexpr const char* kUsage =
    "usage: kavel-say [-b BUS] [-l fr|en] [--timeout SECONDS] TEXT...\n"
    "Sends TEXT (the arguments joined by spaces) to a running Kavel, which speaks it.\n"
    "  -b BUS             the bus (default 127.255.255.255:2010)\n"
    "  -l fr|en           the text's language (default: Kavel's own choice)\n"
    "  --timeout SECONDS  how long to wait for Kavel on the bus (default 3)\n"
    "  --version, --help\n"
    "Exit status: 0 sent; 1 no Kavel on the bus; 2 bad command line or text; 3 bus error.\n";

constexpr char kAgentName[] = "Kavel";

// Wakes the main thread when Kavel joins; the bus calls it on its delivery thread.
class KavelWatcher : public IvyApplicationCallback {
 public:
  void OnApplicationConnected(IvyPeer* peer) override {
    if (peer->name() != kAgentName) return;
    std::lock_guard<std::mutex> lock(mutex_);
    seen_ = true;
    changed_.notify_all();
  }
  void OnApplicationDisconnected(IvyPeer*) override {}
  bool waitForKavel(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return seen_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool seen_ = false;
};

int usageError(const std::string& text) {
  std::fprintf(stderr, "kavel-say: %s\n%s", text.c_str(), kUsage);
  return 2;
}

}  // namespace

// The bus and its watcher live until the process ends: a callback may still run during exit.
Ivy* theBus = nullptr;

int main(int argc, char** argv) {
  const char* bus = nullptr;
  std::string language, message;
  double timeoutSeconds = 3;
  bool haveText = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("kavel-say (Kavel) %s\n", KAVEL_PROGRAM_VERSION);
      return 0;
    }
    if (arg == "-b" || arg == "-l" || arg == "--timeout") {
      if (i + 1 >= argc) return usageError(arg + " needs a value");
      const char* value = argv[++i];
      text::Language parsed;
      char* end = nullptr;
      if (arg == "-b") {
        bus = value;
      } else if (arg == "-l") {
        if (!text::parseLanguage(value, parsed))
          return usageError(std::string("-l takes fr or en, not '") + value + "'");
        language = value;
      } else {
        timeoutSeconds = std::strtod(value, &end);
        if (*value == '\0' || *end != '\0' || !(timeoutSeconds >= 0 && timeoutSeconds <= 3600))
          return usageError("--timeout takes seconds from 0 to 3600");
      }
      continue;
    }
    if (arg == "--") {
      for (++i; i < argc; ++i) message.append(haveText ? " " : "").append(argv[i]), haveText = true;
      break;
    }
    if (arg.size() > 1 && arg[0] == '-') return usageError("unknown option " + arg);
    message.append(haveText ? " " : "").append(arg);
    haveText = true;
  }
  if (!haveText) return usageError("no text to say");
  if (const std::string why = text::refusal(message); !why.empty()) {
    std::fprintf(stderr, "kavel-say: refused: %s\n", why.c_str());
    return 2;
  }

  auto* watcher = new KavelWatcher;
  theBus = new Ivy("kavel-say", "kavel-say Ready", watcher, false);
  theBus->start(bus);
  if (!theBus->lastError().empty()) {
    std::fprintf(stderr, "kavel-say: %s\n", theBus->lastError().c_str());
    return 3;
  }
  const auto timeout = std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
  if (!watcher->waitForKavel(timeout)) {
    std::fprintf(stderr, "kavel-say: no Kavel on the bus %s within %g s\n",
                 bus ? bus : "127.255.255.255:2010", timeoutSeconds);
    theBus->stop();
    return 1;
  }
  const std::string head = language.empty() ? "Kavel Say=" : "Kavel Say:" + language + "=";
  const int sent = theBus->SendMsg("%s%s", head.c_str(), message.c_str());
  theBus->stop();  // Bye, after what was sent has gone out
  if (sent == 0) {
    std::fprintf(stderr, "kavel-say: the Kavel on the bus does not take Say messages\n");
    return 1;
  }
  return 0;
}
