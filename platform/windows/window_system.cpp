#include "platform/window_system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace platform {
namespace {
std::atomic<bool> desktopOpen{false};
std::atomic<std::thread::id> mainThread{};

bool usableHandle(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

constexpr int kStandardError = 2;

// "NAME.log" for the program NAME.exe, in the current folder.
std::string logFileName() {
  char path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string name = length > 0 && length < sizeof path ? std::string(path, length) : "kavel";
  const size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name + ".log";
}

// Makes `file` the process's standard error, as a descriptor and as the stderr stream.
void useAsStandardError(HANDLE file, int textMode) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), textMode);
  if (fd < 0) {
    CloseHandle(file);
    return;
  }
  const bool moved = _dup2(fd, kStandardError) == 0;
  _close(fd);
  if (!moved) return;
  // The runtime marks the standard streams of a program started without handles as having no
  // descriptor, and freopen refuses such a stream: the stream is given descriptor 2 itself.
  if (_fileno(stderr) < 0) {
    stderr->_file = kStandardError;
    stderr->_flag = _IOWRT;
  }
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(kStandardError)));
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

// Appends stderr to the log file, opened as the work files are: never through a link, only as a
// plain file. Other programs may read it meanwhile, and a second instance may append to it too.
void appendStandardErrorTo(const std::string& path) {
  HANDLE file =
      CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(file);
    return;
  }
  useAsStandardError(file, _O_APPEND | _O_TEXT);
}

// A windowed program starts with no console. It joins the console of the program that started
// it, when there is one (a command prompt), so that Ctrl+C there ends it as the quit request.
// What it reports on stderr goes where the one who started it can read it: to the standard error
// it was given (a redirection, a pipe), else to that console, else appended to NAME.log in the
// current folder.
void routeStandardError() {
  const bool console = AttachConsole(ATTACH_PARENT_PROCESS) != 0;
  if (usableHandle(GetStdHandle(STD_ERROR_HANDLE))) return;
  if (console) {
    HANDLE screen =
        CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (screen != INVALID_HANDLE_VALUE) {
      useAsStandardError(screen, _O_TEXT);
      return;
    }
  }
  appendStandardErrorTo(logFileName());
}

}  // namespace

bool openWindowSystem() {
  mainThread = std::this_thread::get_id();
  static std::once_flag once;
  std::call_once(once, routeStandardError);
  // Windows always has a desktop: there is no console mode.
  desktopOpen = true;
  return true;
}

bool windowSystemOpen() { return desktopOpen; }

bool onMainThread() { return mainThread.load() == std::this_thread::get_id(); }

}  // namespace platform
