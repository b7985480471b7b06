// A program for the child-process tests, the same on every platform: what it does is named by
// its first argument.
//   cat                      copies its input to its output
//   args ARG...              prints each argument on a line of its own, between [ and ]
//   fail STATUS TEXT         writes TEXT on its standard error and exits with STATUS
//   sleep MS                 sleeps
//   flood                    writes to its output without end
//   flood-then-exit BYTES    writes BYTES bytes, closes its output, writes to its standard error
//                            for a while and exits with 0
//   spawn PIDFILE [MS]       starts a copy of itself that sleeps 60 s holding its outputs, writes
//                            that copy's process id to PIDFILE, prints "done", then sleeps MS
//                            (0 by default) and exits with 0
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Starts `self sleep 60000` with this process's standard handles; returns its process id.
long spawnSleeper(const char* self) {
#ifdef _WIN32
  std::string command = std::string("\"") + self + "\" sleep 60000";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process))
    return -1;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<long>(process.dwProcessId);
#else
  const pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "sleep", "60000", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
#endif
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "cat") {
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;)
      std::fwrite(chunk, 1, got, stdout);
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    return 0;
  }
  if (mode == "fail" && argc > 3) {
    std::fprintf(stderr, "%s\n", argv[3]);
    return std::atoi(argv[2]);
  }
  if (mode == "sleep" && argc > 2) {
    sleepMs(std::atol(argv[2]));
    return 0;
  }
  if (mode == "flood") {
    const std::string line(1023, 'b');
    for (;;) std::printf("%s\n", line.c_str());
  }
  if (mode == "flood-then-exit" && argc > 2) {
    const std::string bytes(static_cast<size_t>(std::atol(argv[2])), 'b');
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fclose(stdout);
    for (int i = 0; i < 20; ++i) {
      std::fprintf(stderr, "e\n");
      sleepMs(5);
    }
    return 0;
  }
  if (mode == "spawn" && argc > 2) {
    const long pid = spawnSleeper(argv[0]);
    if (FILE* file = std::fopen(argv[2], "w")) {
      std::fprintf(file, "%ld\n", pid);
      std::fclose(file);
    }
    std::printf("done\n");
    std::fflush(stdout);
    sleepMs(argc > 3 ? std::atol(argv[3]) : 0);
    return 0;
  }
  std::fprintf(stderr, "child_standin: unknown mode '%s'\n", mode.c_str());
  return 2;
}
