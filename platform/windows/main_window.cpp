#include "platform/main_window.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/windows/main_dialog.h"

namespace platform {
namespace {

constexpr int kExitCommand = IDOK;  // the button's identifier: the standard OK command
constexpr int kCancelCommand = IDCANCEL;

struct MainWindowState {
  HWND window = nullptr;
  WindowCommandHandler handler = nullptr;
  HICON icon = nullptr;
};

MainWindowState current;  // main thread only

void report(WindowCommand command) {
  if (current.handler != nullptr) current.handler(command);
}

// The window's procedure. Nonzero: the message was handled; 0 leaves it to the dialog's default.
INT_PTR CALLBACK mainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      if (current.icon != nullptr) {
        SendMessageA(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(current.icon));
        SendMessageA(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(current.icon));
      }
      return 0;
    case WM_COMMAND:
      if (LOWORD(wParam) == kExitCommand) {
        report(WindowCommand::kExit);
        return 1;
      }
      // Escape comes as the cancel command; it is reported, and left unhandled.
      if (LOWORD(wParam) == kCancelCommand) report(WindowCommand::kCancel);
      return 0;
    case WM_SYSCOMMAND:
      // The close command exactly: all 32 bits of wParam.
      if (wParam == SC_CLOSE) {
        report(WindowCommand::kClose);
        return 1;
      }
      return 0;
    case WM_DESTROY:
      return 1;
    default:
      return 0;
  }
}

// Appends `text` to a template as a terminated UTF-16 string (the texts here are ASCII).
void appendText(std::vector<WORD>& words, const char* text) {
  for (const char* c = text; *c != '\0'; ++c) words.push_back(static_cast<unsigned char>(*c));
  words.push_back(0);
}

// A dialog template in memory with the description's caption, size and button, for programs
// without the resource: the same styles as the program's template. Pixels become dialog units of
// the 8-point font (a quarter of its mean character width, 6 pixels, across; an eighth of its
// height, 13 pixels, down).
std::vector<WORD> templateFor(const MainWindowDescription& description) {
  const auto across = [](int pixels) { return static_cast<short>(pixels * 4 / 6); };
  const auto down = [](int pixels) { return static_cast<short>(pixels * 8 / 13); };
  DLGTEMPLATE dialog{};
  dialog.style = DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU;
  dialog.dwExtendedStyle = WS_EX_APPWINDOW;
  dialog.cdit = 1;
  dialog.x = across(description.x);
  dialog.y = down(description.y);
  dialog.cx = across(description.width);
  dialog.cy = down(description.height);
  std::vector<WORD> words(sizeof dialog / sizeof(WORD));
  std::memcpy(words.data(), &dialog, sizeof dialog);
  words.push_back(0);  // no menu
  words.push_back(0);  // the standard dialog class
  appendText(words, description.caption);
  words.push_back(8);  // points
  appendText(words, "MS Sans Serif");
  if (words.size() % 2 != 0) words.push_back(0);  // items start on a 4-byte boundary
  DLGITEMTEMPLATE item{};
  item.style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON;
  item.cx = dialog.cx;
  item.cy = dialog.cy;
  item.id = kExitCommand;
  static_assert(sizeof item % sizeof(WORD) == 0);
  const size_t at = words.size();
  words.resize(at + sizeof item / sizeof(WORD));
  std::memcpy(words.data() + at, &item, sizeof item);
  words.push_back(0xFFFF);  // the button class, by its atom
  words.push_back(0x0080);
  appendText(words, description.buttonLabel);
  words.push_back(0);  // no creation data
  return words;
}

}  // namespace

bool createMainWindow(const MainWindowDescription& description, WindowCommandHandler handler) {
  destroyMainWindow();
  current.handler = handler;
  current.icon = static_cast<HICON>(const_cast<void*>(description.icon));
  HINSTANCE module = static_cast<HINSTANCE>(const_cast<void*>(description.module));
  if (description.templateId != 0) {
    current.window = CreateDialogParamA(module, MAKEINTRESOURCEA(description.templateId), nullptr,
                                        mainDialogProc, 0);
  } else {
    const std::vector<WORD> words = templateFor(description);
    current.window = CreateDialogIndirectParamA(
        module, reinterpret_cast<const DLGTEMPLATE*>(words.data()), nullptr, mainDialogProc, 0);
  }
  if (current.window == nullptr) current.handler = nullptr;
  return current.window != nullptr;
}

void showMainWindow() {
  if (current.window != nullptr) ShowWindow(current.window, SW_SHOW);
}

void destroyMainWindow() {
  if (current.window != nullptr) DestroyWindow(current.window);
  current = MainWindowState{};
}

bool mainWindowTakesMessage(MSG& message) {
  return current.window != nullptr && IsDialogMessageA(current.window, &message);
}

}  // namespace platform
