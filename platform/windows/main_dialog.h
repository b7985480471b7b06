// The main window's part in the main loop on Windows.
#pragma once

#include <windows.h>

namespace platform {

// Offers `message` to the main window's dialog keyboard handling (Tab, Enter on the default
// button, the button's mnemonic); true when that handling took it. False without a window.
bool mainWindowTakesMessage(MSG& message);

}  // namespace platform
