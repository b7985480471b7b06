#include "shell/agent_startup.h"

#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>

#include "bus/speech_agent.h"
#include "platform/event_loop.h"
#include "platform/message_box.h"
#include "shell/settings.h"
#include "speech/mbrola_library.h"

namespace {

constexpr const char* kSilenceFile = SpeechAgent::kSilenceFile;

// Every message ends by speaking the silence file; without it each one would raise an error box.
void reportMissingSilenceFile() {
  if (access(kSilenceFile, R_OK) == 0) return;
  char folder[4096];
  if (getcwd(folder, sizeof folder) == nullptr) std::snprintf(folder, sizeof folder, ".");
  std::fprintf(stderr,
               "Kavel: %s is missing from the current folder %s; start Kavel in a folder that "
               "holds it (scripts/run prepares one)\n",
               kSilenceFile, folder);
}

// Problems found while joining are shown once the window is up, so that no box holds up the bus.
void reportOnceTheLoopRuns(std::string text) {
  if (text.empty()) return;
  platform::runOnMainLoop(
      [text] { platform::showMessageBox("Error", text.c_str(), platform::BoxIcon::kError); });
}

}  // namespace

bool bringUpAgent() {
  reportMissingSilenceFile();
  theAgent = new (std::nothrow) SpeechAgent(busAddress);
  if (theAgent == nullptr || !theAgent->created()) return false;
  theAgent->subscribe();
  reportOnceTheLoopRuns(mbrolaLibrary.startupReport());
  std::string busProblem = theAgent->bus()->lastError();
  if (!busProblem.empty())
    reportOnceTheLoopRuns("Kavel could not join the bus at " + std::string(busAddress) + ": " +
                          busProblem + "\nCheck the -b option (IP:port, for example " +
                          kDefaultBusAddress + ").");
  return true;
}
