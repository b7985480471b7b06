// kavel-start.exe: what the Start-menu entry runs. Kavel writes its work files in its current
// folder and reads Pho\silence.pho there, and the install folder (Program Files) is not writable
// for users, so this starts kavel.exe, from the folder this program is in, in a folder of the
// user's own: %LOCALAPPDATA%\Kavel, made on first use with a copy of Pho\silence.pho (a copy the
// user has changed is kept). Its own arguments are passed on; its exit code is Kavel's.
#include <shlobj.h>
#include <windows.h>

#include <string>

namespace {

void fail(const std::string& what, DWORD code) {
  char reason[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                 reason, sizeof reason, nullptr);
  const std::string text = what + "\n\n" + reason + "\nReinstall Kavel if this persists.";
  MessageBoxA(nullptr, text.c_str(), "Error", MB_OK | MB_ICONERROR);
}

std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of("\\/")); }

bool makeFolder(const std::string& path) {
  return CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// The command line after this program's own name, as Windows gave it.
const char* ownArguments() {
  const char* p = GetCommandLineA();
  if (*p == '"') {
    for (++p; *p && *p != '"'; ++p) {
    }
    if (*p) ++p;
  } else {
    while (*p && *p != ' ' && *p != '\t') ++p;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  char self[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  if (n == 0 || n >= sizeof self) {
    fail("Kavel cannot tell the folder it is installed in.", GetLastError());
    return -1;
  }
  const std::string installed = folderOf(std::string(self, n));

  char local[MAX_PATH + 1];
  if (SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, local) !=
      S_OK) {
    fail("Kavel cannot find your local application data folder.", GetLastError());
    return -1;
  }
  const std::string work = std::string(local) + "\\Kavel";
  if (!makeFolder(work) || !makeFolder(work + "\\Pho")) {
    fail("Kavel cannot make its working folder " + work + ".", GetLastError());
    return -1;
  }
  const std::string silence = work + "\\Pho\\silence.pho";
  if (!CopyFileA((installed + "\\Pho\\silence.pho").c_str(), silence.c_str(), TRUE) &&
      GetLastError() != ERROR_FILE_EXISTS) {
    fail("Kavel cannot copy Pho\\silence.pho into " + work + ".", GetLastError());
    return -1;
  }

  const std::string program = installed + "\\kavel.exe";
  std::string command = "\"" + program + "\"";
  if (const char* args = ownArguments(); *args) command += std::string(" ") + args;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      work.c_str(), &startup, &process)) {
    fail("Kavel cannot start " + program + ".", GetLastError());
    return -1;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return int(code);
}
