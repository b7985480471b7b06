/*
 * Loads DLLs, looks up their symbols and finds their paths through the Win32 loader. A failed load
 * leaves its message in a per-thread string, which lastLoadError reads on the same thread. The
 * calls that take a handle accept null, so a failed load's result can be passed on.
 */
#include "platform/dynamic_library.h"

#include <windows.h>

#include <string>

#include "platform/windows/system_message.h"

namespace platform {
namespace {
thread_local std::string loadError;

}  // namespace

const char* const kLibrarySearchPath = "PATH";

std::string sharedLibraryFile(const char* name) { return std::string(name) + ".dll"; }

LibraryHandle loadLibrary(const char* name) {
  loadError.clear();
  // No system dialog for a library that cannot be loaded: the caller reports it in its own words.
  DWORD previousMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  HMODULE library = LoadLibraryA(name);
  // Read before the error mode is restored, since a later system call may overwrite it.
  const DWORD error = GetLastError();
  SetThreadErrorMode(previousMode, nullptr);
  if (library == nullptr) loadError = systemMessage(error);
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
  // Given null, GetModuleFileNameA would name the program's own executable.
  if (library == nullptr) return {};
  char path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameA(static_cast<HMODULE>(library), path, sizeof path);
  // A length equal to the buffer's size means the path was cut short.
  return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}

const char* lastLoadError() { return loadError.c_str(); }

}  // namespace platform
