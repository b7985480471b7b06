// The program's resources: the main window's template values and the program icon.
#pragma once

#include "resources/version.h"

namespace resources {

// The main window: captioned with the program's name and version, at the screen's top-left,
// 50 by 15 dialog units of an 8-point font (a dialog unit is a quarter of the font's mean
// character width, 6 pixels, across and an eighth of its height, 13 pixels, down), holding one
// button that fills it.
inline constexpr int kMainWindowTemplateId = 101;
inline constexpr const char* kMainWindowCaption = KAVEL_PROGRAM_NAME " " KAVEL_PROGRAM_VERSION;
inline constexpr int kMainWindowX = 0;
inline constexpr int kMainWindowY = 0;
inline constexpr int kMainWindowWidth = 75;   // 50 dialog units
inline constexpr int kMainWindowHeight = 24;  // 15 dialog units
inline constexpr const char* kExitButtonLabel = "&Exit";
inline constexpr int kExitButtonLabelSize = 12;  // pixels; about an 8-point font on screen

inline constexpr int kProgramIconId = 110;

// The program's module: on Windows its instance handle; elsewhere the address of what it holds.
// The entry point hands it to AgentMain as the instance handle, and the window loads the icon
// through it.
const void* programModule();

// The icon `iconId` of `module` (an XPM on X11, an icon handle from LoadIconA on Windows), or null
// when the module has no such icon.
const void* loadIcon(const void* module, int iconId);

}  // namespace resources
