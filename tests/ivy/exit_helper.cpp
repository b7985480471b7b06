// A bus agent whose message callback never returns on its own, for the process-exit tests:
//   ivy_exit_helper PORT exit   returns 7 from main once the callback runs
//   ivy_exit_helper PORT die    waits; a Die from a peer must end it with 0, flushing what it
//                               printed and running no static destructor
//   ivy_exit_helper PORT fds    waits, with only 32 file descriptors allowed
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ivy/Ivy.h"

namespace {

std::atomic<bool> inCallback{false};

class Blocking : public IvyMessageCallback {
 public:
  void OnMessage(IvyPeer*, int, const char**) override {
    std::puts("in callback");
    std::fflush(stdout);
    inCallback = true;
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
};

Ivy* bus = nullptr;  // never destroyed, as the agent keeps its bus

// Says so if static destructors run: a Die must not run them under the program's threads.
struct Witness {
  ~Witness() {
    const char text[] = "static destructor ran\n";
    (void)!write(1, text, sizeof text - 1);
  }
} witness;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  bool exitMode = std::strcmp(argv[2], "exit") == 0;
  if (std::strcmp(argv[2], "fds") == 0) {
    rlimit few{32, 32};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 5;
  }
  bus = new Ivy("Helper", "Helper Ready", nullptr, false);
  bus->BindMsg("^block$", new Blocking);
  bus->start((std::string("127.255.255.255:") + argv[1]).c_str());
  if (!bus->lastError().empty()) return 3;
  if (!exitMode) {
    if (std::strcmp(argv[2], "die") == 0) {
      while (!inCallback) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::printf("printed, not flushed\n");  // stdout is a file: it waits in the buffer
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 4;
  }
  while (!inCallback) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 7;
}
