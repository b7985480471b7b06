#include <windows.h>

#include "platform/event_loop.h"
#include "platform/modal_box.h"

namespace platform {

// The system's box, with no owner. It runs its own modal loop on the main thread, which also
// dispatches the main loop's wake-up messages, so that tasks and the quit request still arrive;
// the quit message ends the box.
void runModalBox(const char* caption, const char* text, BoxIcon icon) {
  if (quitRequested()) return;
  MessageBoxA(nullptr, text, caption, MB_OK | (icon == BoxIcon::kError ? MB_ICONERROR : 0));
}

}  // namespace platform
