#include "platform/dynamic_library.h"

#include <windows.h>

#include <string>

namespace platform {
namespace {
thread_local std::string loadError;

// The system's text for an error code, without its line end; the code itself when there is none.
std::string systemErrorText(DWORD code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = length > 0 && text != nullptr ? std::string(text, length) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
    result.pop_back();
  if (result.empty()) result = "error " + std::to_string(code);
  return result;
}

}  // namespace

const char* const kLibrarySearchPath = "PATH";

std::string sharedLibraryFile(const char* name) { return std::string(name) + ".dll"; }

LibraryHandle loadLibrary(const char* name) {
  loadError.clear();
  // No system dialog for a library that cannot be loaded: the caller reports it in its own words.
  DWORD previousMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  HMODULE library = LoadLibraryA(name);
  const DWORD error = GetLastError();
  SetThreadErrorMode(previousMode, nullptr);
  if (library == nullptr) loadError = systemErrorText(error);
  return reinterpret_cast<LibraryHandle>(library);
}

void* findSymbol(LibraryHandle library, const char* symbol) {
  if (library == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

void freeLibrary(LibraryHandle library) {
  if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

std::string libraryPath(LibraryHandle library) {
  if (library == nullptr) return {};
  char path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameA(static_cast<HMODULE>(library), path, sizeof path);
  return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}

const char* lastLoadError() { return loadError.c_str(); }

}  // namespace platform
