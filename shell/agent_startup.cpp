#include "shell/agent_startup.h"

#include "shell/settings.h"

bool bringUpAgent() {
  // The bus agent is not part of this build yet: nothing joins the bus.
  return true;
}
