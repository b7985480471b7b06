// The program's entry routine.
#pragma once

// Fills the settings from the defaults and `commandLine` (the arguments after the program's
// name, joined by single spaces), shows the help box when asked, brings the bus agent up, and runs
// the main window and its loop until the user ends the program. Returns the exit code: 0 after a
// normal end or the help box, -1 when a command-line value was refused, the agent could not be
// created, or the component services or the main window could not be set up. `instance` is the
// program's module (its resources); `previousInstance` and `showCommand` are not used. Main
// thread, once.
int AgentMain(const void* instance, const void* previousInstance, const char* commandLine,
              int showCommand);
