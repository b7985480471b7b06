#include "resources/program_resources.h"

#include <windows.h>

namespace resources {

const void* programModule() { return GetModuleHandleA(nullptr); }

const void* loadIcon(const void* module, int iconId) {
  if (module == nullptr) return nullptr;
  return LoadIconA(static_cast<HINSTANCE>(const_cast<void*>(module)), MAKEINTRESOURCEA(iconId));
}

}  // namespace resources
