#include "shell/agent_main.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/component_services.h"
#include "platform/event_loop.h"
#include "platform/main_window.h"
#include "platform/message_box.h"
#include "platform/sound_player.h"
#include "platform/window_system.h"
#include "shell/agent_startup.h"
#include "shell/command_line.h"
#include "shell/main_window.h"
#include "shell/settings.h"

namespace {

constexpr const char* kErrorCaption = "Error";

// The parser has already refused anything that does not fit; the check stays so that no caller
// can overrun a setting.
template <size_t N>
void storeSetting(char (&setting)[N], const std::string& value) {
  // A value of N bytes or more keeps its first N - 1, leaving room for the terminator: with N =
  // 100, 99 bytes fit whole and 120 would become 99.
  size_t length = value.size() < N ? value.size() : N - 1;
  std::memcpy(setting, value.data(), length);
  setting[length] = '\0';
}

void storeSettings(const CommandLineSettings& settings) {
  storeSetting(busAddress, settings.busAddress);
  storeSetting(language, settings.language);
  storeSetting(databaseName, settings.databaseName);
  showResults = settings.showResults;
  storeSetting(audioDevice, settings.audioDevice);
  storeSetting(recordFile, settings.recordFile);
  storeSetting(frenchVoice, settings.frenchVoice);
  storeSetting(englishVoice, settings.englishVoice);
}

}  // namespace

int AgentMain(const void* instance, const void*, const char* commandLine, int) {
  // The display is opened before anything else so that the help box and a refusal can be shown
  // as boxes; without one, the program runs in console mode.
  platform::openWindowSystem();
  platform::prepareEventLoop();

  // createAgentWindow loads the icon through this handle, so it is set well before the window is
  // made.
  instanceHandle = instance;
  // The defaults go in first, so a null or empty command line still leaves the settings filled.
  storeSettings(CommandLineSettings{});
  if (commandLine != nullptr && commandLine[0] != '\0') {
    CommandLineResult parsed = parseCommandLine(commandLine);
    if (parsed.outcome == CommandLineOutcome::kShowHelp) {
      platform::showHelpBox(kHelpCaption, kHelpText);
      return 0;
    }
    if (parsed.outcome == CommandLineOutcome::kRefused) {
      platform::showMessageBox(kErrorCaption, parsed.refusal.c_str(), platform::BoxIcon::kNone);
      return -1;
    }
    storeSettings(parsed.settings);
  }
  // The device and the recording are set before the bus agent exists, because a bus message can
  // start playback on another thread.
  platform::setSoundDevice(audioDevice);
  if (recordFile[0] != '\0' && !platform::recordSoundsTo(recordFile))
    std::fprintf(stderr, "Kavel: cannot create the recording \"%s\" (%s); nothing is recorded\n",
                 recordFile, platform::recordingError().c_str());

  if (!bringUpAgent()) {
    platform::showMessageBox(kErrorCaption,
                             "Kavel could not create its bus agent (not enough memory).",
                             platform::BoxIcon::kNone);
    return -1;
  }

  if (platform::initComponentServices() < 0) {
    platform::showMessageBox(kErrorCaption, "OLE initialization failed.", platform::BoxIcon::kNone);
    return -1;
  }
  // From here on a failure must also undo initComponentServices; the earlier returns have nothing
  // to undo.
  if (!createAgentWindow()) {
    platform::uninitComponentServices();
    return -1;
  }
  platform::showMainWindow();
  int exitCode = platform::runEventLoop();
  // Teardown runs in reverse order of set-up: the window goes before the component services.
  platform::destroyMainWindow();
  platform::uninitComponentServices();
  return exitCode;
}
