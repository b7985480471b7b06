// The engine's operating-system needs on Windows.
#include <windows.h>

#include <string>

#include "system.h"

namespace voice::os {
namespace {

// The system's text for an error code, without its trailing line end.
std::string systemMessage(DWORD code) {
  char buffer[512] = {};
  // IGNORE_INSERTS leaves placeholders such as %1 alone, since no arguments are passed for them.
  // On failure n is 0, the text is empty and the bare number is reported instead.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  // The final full stop goes as well, so the text can end a longer message.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Tells an absent file from one that exists but cannot be opened, such as one locked or denied by
// permissions. A name Windows cannot represent counts as absent.
bool missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME;
}

}  // namespace

const char* const kSoxrLibrary = "libsoxr.dll";
const char* const kSoxrInstallHint = "put libsoxr.dll beside mbrola.dll (the installer does)";

MappedFile::~MappedFile() {
  if (data_) UnmapViewOfFile(data_);
}

bool MappedFile::open(const std::string& path, std::string& error, bool& notFound) {
  notFound = false;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // The code is fetched before the message is built, because later calls may overwrite the
    // thread's last error.
    const DWORD code = GetLastError();
    notFound = missing(code);
    error = "cannot open diphone database " + path + ": " + systemMessage(code);
    return false;
  }
  LARGE_INTEGER size;
  BY_HANDLE_FILE_INFORMATION info;
  // The order matters: each test runs only if the ones before it passed, so info and size are
  // filled in before they are read. The upper limit matters in a 32-bit build, where a 5 GiB size
  // would be cut to 1 GiB by the cast to size_t; there anything above 2 GiB - 1 is refused.
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !GetFileSizeEx(file, &size) ||
      size.QuadPart <= 0 || size.QuadPart > LONGLONG(SIZE_MAX / 2)) {
    CloseHandle(file);
    error = path + " is not a diphone database (not a regular, non-empty file)";
    return false;
  }
  HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  // Saved before CloseHandle, which could replace it.
  const DWORD mappingError = GetLastError();
  CloseHandle(file);
  void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
  // If no mapping was made, MapViewOfFile never ran and the earlier code is the one to report. The
  // value is used only when there is no view.
  const DWORD viewError = mapping ? GetLastError() : mappingError;
  if (mapping) CloseHandle(mapping);  // the view keeps the mapping alive
  if (!view) {
    error = "cannot map diphone database " + path + ": " + systemMessage(viewError);
    return false;
  }
  data_ = view;
  size_ = size_t(size.QuadPart);
  return true;
}

bool writeFileWhole(const std::string& path, const unsigned char* data, size_t size,
                    std::string& error) {
  const std::string temporary = path + ".part";
  // Share mode 0 keeps other processes out of the temporary file while it is being written;
  // CREATE_ALWAYS discards one left from an earlier run.
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot create " + temporary + ": " + systemMessage(GetLastError());
    return false;
  }
  bool written = true;
  DWORD code = 0;
  while (size > 0 && written) {
    // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes pieces of 1, 1 and 0.5 GiB if each is written in full.
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : DWORD(size);
    DWORD n = 0;
    written = WriteFile(file, data, chunk, &n, nullptr) && n > 0;
    if (!written) code = GetLastError();
    data += n;
    size -= n;
  }
  // A failed close turns success into failure, but after a failed write the first error code is
  // kept.
  if (!CloseHandle(file) && written) {
    written = false;
    code = GetLastError();
  }
  if (!written) {
    // The handle must be closed by now, since a file opened without sharing cannot be deleted
    // while it is open.
    DeleteFileA(temporary.c_str());
    error = "cannot write " + temporary + ": " + systemMessage(code);
    return false;
  }
  // msvcrt's rename refuses an existing target; this replaces it in one step.
  if (!MoveFileExA(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "cannot rename " + temporary + " to " + path + ": " + systemMessage(GetLastError());
    DeleteFileA(temporary.c_str());
    return false;
  }
  return true;
}

std::string moduleFolder() {
  HMODULE module = nullptr;
  // The function's own address identifies the module, be it a DLL or the program. The reference
  // count is left unchanged, so there is no handle to release.
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&moduleFolder), &module))
    return ".";
  char buffer[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(module, buffer, sizeof buffer);
  // A path too long for the buffer is cut and reported as the full buffer size, so that case is
  // treated as unknown rather than used in part.
  if (n == 0 || n >= sizeof buffer) return ".";
  const std::string path(buffer, n);
  const size_t slash = lastSeparator(path);
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }
// Both separators are accepted, so in a mixed path such as C:\voices/en the slash at position 9 is
// found.
size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// The altered search path makes Windows look for the library's own dependencies beside it instead
// of beside the program's executable.
void* loadLibrary(const char* name, std::string& error) {
  // The library's own folder first, then the system's: never the current folder.
  HMODULE h = LoadLibraryExA((moduleFolder() + "\\" + name).c_str(), nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!h) error = systemMessage(GetLastError());
  return reinterpret_cast<void*>(h);
}

void* findSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace voice::os
