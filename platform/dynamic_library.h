// Loading shared libraries at run time: LoadLibraryA/GetProcAddress/FreeLibrary on Windows, dlopen
// and its stand-in rules elsewhere.
#pragma once

#include <string>

namespace platform {

using LibraryHandle = void*;

// dlopen with RTLD_NOW | RTLD_LOCAL (LoadLibraryA on Windows, which looks in the program's folder
// first, then the system's folders and PATH); nullptr when the library cannot be loaded. A name
// without a slash is looked for in the program's search path, in the loader's order:
// LD_LIBRARY_PATH, the program's RUNPATH, the system folders, then the loader's cache. A file found
// there that cannot be loaded is the failure reported, as the loader would report it.
LibraryHandle loadLibrary(const char* name);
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
