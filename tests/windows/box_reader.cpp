// Reads a message box of another program on the same desktop, for the window tests under wine:
// a box's caption can be seen from X, but its text and icon only from a Win32 program.
//   box_reader CAPTION [press]
// Waits up to 20 s for a top-level box (dialog class) captioned CAPTION and prints one line per
// part, in this order:
//   caption=CAPTION
//   text=THE TEXT            (line breaks shown as \n, tabs as \t)
//   icon=yes|no
//   button=OK                (one line per button)
// With "press", then presses its OK button. Exits 1 when no such box appeared.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Parts {
  std::string text;
  bool icon = false;
  std::vector<std::string> buttons;
  HWND ok = nullptr;
};

std::string windowText(HWND window) {
  char text[4096] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

BOOL CALLBACK onChild(HWND child, LPARAM data) {
  Parts& parts = *reinterpret_cast<Parts*>(data);
  char className[64] = {};
  GetClassNameA(child, className, sizeof className);
  const LONG style = GetWindowLongA(child, GWL_STYLE);
  if (lstrcmpiA(className, "Button") == 0) {
    parts.buttons.push_back(windowText(child));
    if (GetDlgCtrlID(child) == IDOK) parts.ok = child;
  } else if (lstrcmpiA(className, "Static") == 0) {
    if ((style & SS_TYPEMASK) == SS_ICON) {
      if (IsWindowVisible(child) && SendMessageA(child, STM_GETICON, 0, 0) != 0) parts.icon = true;
    } else if (!windowText(child).empty()) {
      parts.text = windowText(child);
    }
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: box_reader CAPTION [press]\n");
    return 2;
  }
  const bool press = argc > 2 && std::string(argv[2]) == "press";
  HWND box = nullptr;
  for (int i = 0; i < 1000 && box == nullptr; ++i) {
    box = FindWindowA("#32770", argv[1]);
    if (box == nullptr) Sleep(20);
  }
  if (box == nullptr) {
    std::printf("no box captioned \"%s\"\n", argv[1]);
    return 1;
  }
  Parts parts;
  EnumChildWindows(box, onChild, reinterpret_cast<LPARAM>(&parts));
  std::printf("caption=%s\n", escaped(windowText(box)).c_str());
  std::printf("text=%s\n", escaped(parts.text).c_str());
  std::printf("icon=%s\n", parts.icon ? "yes" : "no");
  for (const std::string& button : parts.buttons) std::printf("button=%s\n", button.c_str());
  std::fflush(stdout);
  if (press && parts.ok != nullptr) PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  return 0;
}
