#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {
thread_local std::string loadError;

// The folders the loader searches for the main program's libraries, in its order:
// LD_LIBRARY_PATH, the program's RUNPATH ($ORIGIN expanded), the system folders.
std::vector<std::string> programSearchPath() {
  std::vector<std::string> folders;
  void* program = dlopen(nullptr, RTLD_NOW);
  if (program == nullptr) return folders;
  Dl_serinfo size{};
  if (dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0) {
    std::vector<unsigned char> storage(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    *info = size;
    if (dlinfo(program, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt; ++i)
        folders.emplace_back(info->dls_serpath[i].dls_name);
    }
  }
  dlclose(program);
  return folders;
}

LibraryHandle openPath(const std::string& path) {
  LibraryHandle library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* text = dlerror();
    loadError = text != nullptr ? text : "unknown error";
  }
  return library;
}

}  // namespace

const char* const kLibrarySearchPath = "LD_LIBRARY_PATH";

std::string sharedLibraryFile(const char* name) { return std::string("lib") + name + ".so"; }

LibraryHandle loadLibrary(const char* name) {
  loadError.clear();
  if (std::strchr(name, '/') == nullptr) {
    // dlopen searches the RUNPATH of its caller; a sanitizer's interceptor makes that caller its
    // own runtime, so the program's search path is walked here, the way the loader walks it.
    std::string firstFailure;
    for (const std::string& folder : programSearchPath()) {
      const std::string path = folder + "/" + name;
      if (access(path.c_str(), F_OK) != 0) continue;
      if (LibraryHandle library = openPath(path)) {
        loadError.clear();
        return library;
      }
      if (firstFailure.empty()) firstFailure = loadError;
    }
    if (!firstFailure.empty()) {
      loadError = firstFailure;
      return nullptr;
    }
  }
  // A path as given, or a bare name left to the loader's cache.
  LibraryHandle library = openPath(name);
  if (library != nullptr) loadError.clear();
  return library;
}

void* findSymbol(LibraryHandle library, const char* symbol) {
  return library != nullptr ? dlsym(library, symbol) : nullptr;
}

void freeLibrary(LibraryHandle library) {
  if (library != nullptr) dlclose(library);
}

std::string libraryPath(LibraryHandle library) {
  struct link_map* map = nullptr;
  if (library == nullptr || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
    return {};
  return map->l_name != nullptr ? map->l_name : "";
}

const char* lastLoadError() { return loadError.c_str(); }

}  // namespace platform
