// A bus agent for start-up tests: steps 4's outcome is chosen by the test.
#include "tests/shell/fake_agent_startup.h"

#include "shell/agent_startup.h"

int agentStartupCalls = 0;
bool agentStartupFails = false;

bool bringUpAgent() {
  ++agentStartupCalls;
  return !agentStartupFails;
}
