// The one part of a message box that differs between window systems: showing it and waiting.
#pragma once

#include "platform/message_box.h"

namespace platform {

// Shows a modal box with `caption`, `text`, the OK button alone and the error icon for kError,
// and returns once it has been dismissed or a quit request has been posted. Main thread only,
// with the window system open.
void runModalBox(const char* caption, const char* text, BoxIcon icon);

}  // namespace platform
