// The process entry point.

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/descriptor_limit.h"
#include "platform/program_arguments.h"
#include "resources/program_resources.h"
#include "shell/agent_main.h"
#include "shell/command_line.h"

namespace {

// Ends the process at once with `exitCode`. Other threads may still be running: the bus library's
// delivery thread can be inside a callback that speaks for seconds and uses process-wide objects
// (the synthesis library binding, the bus). exit() would run static destructors and atexit
// handlers under it, so the end could crash or wait for that callback. Instead stdio is flushed
// and the process ends without destructors; the system releases the rest.
[[noreturn]] void endProcess(int exitCode) {
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the sanitizer's own end-of-process leak check; run it here instead.
  __lsan_do_leak_check();
#endif
  std::_Exit(exitCode);
}

}  // namespace

int main(int argc, char** argv) {
  platform::raiseDescriptorLimit();
  // The command line as typed where the platform keeps it (Windows), else the arguments joined.
  std::string commandLine;
  if (!platform::rawArguments(commandLine)) commandLine = joinArguments(argc, argv);
  int exitCode = AgentMain(resources::programModule(), nullptr, commandLine.c_str(), 0);
  endProcess(exitCode);
}
