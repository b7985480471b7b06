#include "shell/main_window.h"

#include "platform/event_loop.h"
#include "resources/program_resources.h"
#include "shell/settings.h"

void onMainWindowCommand(platform::WindowCommand command) {
  switch (command) {
    case platform::WindowCommand::kExit:
    case platform::WindowCommand::kClose:
      // This only asks the loop to end; AgentMain destroys the window after runEventLoop has
      // returned this 0 as the exit code.
      platform::postQuitRequest(0);
      break;
    case platform::WindowCommand::kCancel:
      break;
  }
}

bool createAgentWindow() {
  platform::MainWindowDescription description{
      .caption = resources::kMainWindowCaption,
      .x = resources::kMainWindowX,
      .y = resources::kMainWindowY,
      .width = resources::kMainWindowWidth,
      .height = resources::kMainWindowHeight,
      .buttonLabel = resources::kExitButtonLabel,
      .buttonLabelSize = resources::kExitButtonLabelSize,
      .icon = resources::loadIcon(instanceHandle, resources::kProgramIconId),
      .windowClass = "kavel",
      .module = instanceHandle,
      .templateId = resources::kMainWindowTemplateId,
  };
  return platform::createMainWindow(description, onMainWindowCommand);
}
