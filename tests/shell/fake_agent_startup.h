// Steers the test's own bringUpAgent.
#pragma once

extern int agentStartupCalls;   // how often start-up brought the agent up
extern bool agentStartupFails;  // whether it reports that the agent could not be created
