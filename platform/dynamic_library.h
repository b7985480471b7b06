// Loading shared libraries at run time: LoadLibraryA/GetProcAddress/FreeLibrary on Windows, dlopen
// and its stand-in rules elsewhere.
#pragma once

#include <string>

namespace platform {

using LibraryHandle = void*;

// Loads a library; nullptr when it cannot be loaded. POSIX: dlopen with RTLD_NOW | RTLD_LOCAL; a
// name without a slash is looked for in the program's search path, in the loader's order:
// LD_LIBRARY_PATH, the program's RUNPATH, the system folders, then the loader's cache; a file found
// there that cannot be loaded is the failure reported, as the loader would report it. Windows:
// LoadLibraryA, which looks in the program's folder first, then the system's folders and PATH,
// and shows no system dialog when it fails.
LibraryHandle loadLibrary(const char* name);
// The environment variable that adds folders to the loader's search for a library given by name:
// "LD_LIBRARY_PATH" (searched first), or on Windows "PATH" (searched after the program's folder
// and the system's).
extern const char* const kLibrarySearchPath;
// The file name of the shared library `name` on this platform: "libNAME.so", or "NAME.dll".
std::string sharedLibraryFile(const char* name);
// The address of `symbol`, or nullptr when the library does not export it.
void* findSymbol(LibraryHandle library, const char* symbol);
void freeLibrary(LibraryHandle library);
// The file the loader found for `library` (the full path when it was found on a search path);
// "" when unknown.
std::string libraryPath(LibraryHandle library);
// The loader's text for the last failure of loadLibrary on this thread ("" when none).
const char* lastLoadError();

}  // namespace platform
