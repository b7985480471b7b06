// Bringing the bus agent up: the one step of start-up that belongs to the bus agent.
#pragma once

// Creates the SpeechAgent with the busAddress setting (its construction joins the bus), keeps it
// in theAgent, and has it subscribe to the phoneme messages. Returns false when the agent could
// not be created; nothing has been subscribed then, and start-up ends with -1. Main thread, once,
// after the settings are final.
bool bringUpAgent();
