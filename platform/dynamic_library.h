// Loading shared libraries at run time, the stand-in for LoadLibrary/GetProcAddress/FreeLibrary.
#pragma once

namespace platform {

using LibraryHandle = void*;

// dlopen with RTLD_NOW | RTLD_LOCAL; nullptr when the library cannot be loaded.
LibraryHandle loadLibrary(const char* name);
// The address of `symbol`, or nullptr when the library does not export it.
void* findSymbol(LibraryHandle library, const char* symbol);
void freeLibrary(LibraryHandle library);
// The loader's text for the last failure of loadLibrary on this thread ("" when none).
const char* lastLoadError();

}  // namespace platform
