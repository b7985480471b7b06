// render_phonemes LIBRARY VOICE IN.pho OUT.raw: speaks a phoneme file through a synthesis library
// loaded at run time, line by line as Kavel feeds it, and writes the 16-bit samples as they come.
// Built for Linux and for Windows, so that the two builds' output can be compared byte for byte.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstring>

#include "mbrola_entries.h"

namespace {

#define RENDER_ENTRY_FIELD(name, result, parameters) result(*name) parameters = nullptr;
struct Library {
  MBROLA_ENTRIES(RENDER_ENTRY_FIELD)
};
#undef RENDER_ENTRY_FIELD

void* open(const char* path) {
#ifdef _WIN32
  return reinterpret_cast<void*>(LoadLibraryA(path));
#else
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

void* find(void* library, const char* name) {
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
  return dlsym(library, name);
#endif
}

bool drain(const Library& lib, FILE* out) {
  short samples[4096];
  for (int n; (n = lib.readtype_MBR(samples, 4096, 0)) > 0;) {
    if (std::fwrite(samples, sizeof samples[0], size_t(n), out) != size_t(n)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: render_phonemes LIBRARY VOICE IN.pho OUT.raw\n");
    return 2;
  }
  void* handle = open(argv[1]);
  if (!handle) {
    std::fprintf(stderr, "render_phonemes: cannot load %s\n", argv[1]);
    return 2;
  }
  Library lib;
  bool complete = true;
#define RENDER_RESOLVE(name, result, parameters)                        \
  lib.name = reinterpret_cast<decltype(lib.name)>(find(handle, #name)); \
  complete = complete && lib.name;
  MBROLA_ENTRIES(RENDER_RESOLVE)
#undef RENDER_RESOLVE
  if (!complete) {
    std::fprintf(stderr, "render_phonemes: %s lacks an entry\n", argv[1]);
    return 2;
  }
  if (lib.init_MBR(argv[2]) != 0) {
    char text[1024];
    lib.lastErrorStr_MBR(text, sizeof text);
    std::fprintf(stderr, "render_phonemes: %s\n", text);
    return 2;
  }
  FILE* in = std::fopen(argv[3], "rb");
  FILE* out = std::fopen(argv[4], "wb");
  if (!in || !out) {
    std::fprintf(stderr, "render_phonemes: cannot open %s or %s\n", argv[3], argv[4]);
    return 2;
  }
  char line[4096];
  bool written = true;
  lib.flush_MBR();
  while (written && std::fgets(line, sizeof line, in)) {
    if (lib.write_MBR(line) <= 0) written = drain(lib, out);
  }
  lib.flush_MBR();
  written = written && drain(lib, out);
  lib.close_MBR();
  std::fclose(in);
  return std::fclose(out) == 0 && written ? 0 : 2;
}
