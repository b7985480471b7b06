// Reads from Win32 what X cannot see, for the window tests under wine.
//   win32_reader box CAPTION [press]
// A message box of another program on the same desktop (its caption can be seen from X, its text
// and icon only from here). Waits up to 20 s for a top-level box (dialog class) captioned CAPTION
// and prints one line per part, in this order:
//   caption=CAPTION
//   text=THE TEXT            (line breaks shown as \n, tabs as \t)
//   icon=yes|no
//   button=OK                (one line per button)
// With "press", then presses its OK button. Exits 1 when no such box appeared.
//   win32_reader version FILE
// The version record of FILE: one line NAME=VALUE per string field, and icon110=yes|no.
//   win32_reader launch COMMAND-LINE
// Starts a program as the desktop's shell does (no console, no standard handles), waits for it
// and prints exit=CODE.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct BoxContents {
  std::string text;
  bool icon = false;
  std::vector<std::string> buttons;
  HWND ok = nullptr;

  bool sameAs(const BoxContents& other) const {
    return ok != nullptr && text == other.text && icon == other.icon && buttons == other.buttons;
  }
};

// WM_GETTEXT, since GetWindowTextA gives only captions of another program's windows; with a
// timeout, so that a program that no longer answers cannot hold the reader.
std::string windowText(HWND window) {
  char text[4096] = {};
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                           SMTO_ABORTIFHUNG, 2000, &length))
    return {};
  return std::string(text, std::min<size_t>(length, sizeof text - 1));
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
  BoxContents& parts = *reinterpret_cast<BoxContents*>(data);
  char className[64] = {};
  GetClassNameA(child, className, sizeof className);
  const LONG style = GetWindowLongA(child, GWL_STYLE);
  if (lstrcmpiA(className, "Button") == 0) {
    if (!IsWindowVisible(child)) return TRUE;  // a box may hold buttons it does not show
    parts.buttons.push_back(windowText(child));
    if (GetDlgCtrlID(child) == IDOK) parts.ok = child;
  } else if (lstrcmpiA(className, "Static") == 0) {
    if ((style & SS_TYPEMASK) == SS_ICON) {
      DWORD_PTR icon = 0;
      if (IsWindowVisible(child) &&
          SendMessageTimeoutA(child, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, 2000, &icon) && icon != 0)
        parts.icon = true;
    } else if (!windowText(child).empty()) {
      parts.text = windowText(child);
    }
  }
  return TRUE;
}

int readVersion(const char* file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(file, &ignored);
  if (size == 0) {
    std::printf("no version record in %s\n", file);
    return 1;
  }
  std::vector<char> record(size);
  if (!GetFileVersionInfoA(file, 0, size, record.data())) return 1;
  struct Translation {
    WORD language, codePage;
  }* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(record.data(), "\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof *translation)
    return 1;
  for (const char* field : {"FileDescription", "FileVersion", "InternalName", "OriginalFilename",
                            "ProductName", "ProductVersion"}) {
    char path[128];
    std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
                  translation->codePage, field);
    char* value = nullptr;
    if (VerQueryValueA(record.data(), path, reinterpret_cast<void**>(&value), &length))
      std::printf("%s=%s\n", field, value);
  }
  HMODULE module = LoadLibraryExA(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  const bool icon =
      module != nullptr && FindResourceA(module, MAKEINTRESOURCEA(110), RT_GROUP_ICON);
  std::printf("icon110=%s\n", icon ? "yes" : "no");
  return 0;
}

int launch(const char* commandLine) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // and all three null
  PROCESS_INFORMATION process{};
  std::string line = commandLine;
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &process)) {
    std::printf("cannot start %s: error %lu\n", commandLine, GetLastError());
    return 1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  std::printf("exit=%lu\n", code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "version") return readVersion(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "launch") return launch(argv[2]);
  if (argc < 3 || std::string(argv[1]) != "box") {
    std::fprintf(stderr,
                 "usage: win32_reader box CAPTION [press] | version FILE | launch COMMAND-LINE\n");
    return 2;
  }
  const bool press = argc > 3 && std::string(argv[3]) == "press";
  // The box is read once it is shown with its OK button: it exists, hidden, while it is built.
  HWND box = nullptr;
  BoxContents parts;
  // While it is laid out a box can show its OK button before it has hidden the buttons it does
  // not use and shown its icon. Its thread answers a sent message only once that is done, and
  // the box is read until two reads 50 ms apart agree.
  BoxContents previous;
  for (int i = 0; i < 1000; ++i) {
    box = FindWindowA("#32770", argv[2]);
    DWORD_PTR ignored = 0;
    if (box != nullptr && IsWindowVisible(box) &&
        SendMessageTimeoutA(box, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored)) {
      parts = BoxContents{};
      EnumChildWindows(box, onChild, reinterpret_cast<LPARAM>(&parts));
      if (parts.ok != nullptr && IsWindowVisible(parts.ok)) {
        if (parts.sameAs(previous)) break;
        previous = parts;
        Sleep(50);
        continue;
      }
    }
    previous = BoxContents{};
    box = nullptr;
    Sleep(20);
  }
  if (box == nullptr) {
    std::printf("no box captioned \"%s\" shown with its OK button\n", argv[2]);
    return 1;
  }
  std::printf("caption=%s\n", escaped(windowText(box)).c_str());
  std::printf("text=%s\n", escaped(parts.text).c_str());
  std::printf("icon=%s\n", parts.icon ? "yes" : "no");
  for (const std::string& button : parts.buttons) std::printf("button=%s\n", button.c_str());
  std::fflush(stdout);
  if (press && parts.ok != nullptr) PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  return 0;
}
