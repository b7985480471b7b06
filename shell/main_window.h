// The agent's main window: built from the window resources, with the program icon loaded through
// instanceHandle, and the handling of its commands.
#pragma once

#include "platform/main_window.h"

// Exit (the button, Enter, its mnemonic) and the close command post the quit request with exit
// code 0; the cancel command (Escape) is not handled and does nothing.
void onMainWindowCommand(platform::WindowCommand command);

// Creates the main window, hidden, and returns whether that worked. Main thread.
bool createAgentWindow();
