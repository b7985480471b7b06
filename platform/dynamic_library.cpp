/*
 * Wraps dlopen and keeps each thread's last load failure as text.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <string>

namespace platform {
namespace {
thread_local std::string loadError;
}

LibraryHandle loadLibrary(const char* name) {
  LibraryHandle library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* text = dlerror();
    // A later dlerror call may overwrite this text, so it is copied.
    loadError = text != nullptr ? text : "unknown error";
  } else {
    loadError.clear();
  }
  return library;
}

void* findSymbol(LibraryHandle library, const char* symbol) {
  // Null is RTLD_DEFAULT in glibc: dlsym would search the whole program.
  return library != nullptr ? dlsym(library, symbol) : nullptr;
}

void freeLibrary(LibraryHandle library) {
  if (library != nullptr) dlclose(library);
}

const char* lastLoadError() { return loadError.c_str(); }

}  // namespace platform
