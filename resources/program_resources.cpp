#include "resources/program_resources.h"

#include "resources/program_icon.xpm"

namespace resources {
namespace {
// What the program's module holds.
struct ModuleResources {
  const char* const* programIcon;  // XPM, 32 by 32, 16 colours
};
const ModuleResources kModule{kProgramIconXpm};
}  // namespace

const void* programModule() { return &kModule; }

const void* loadIcon(const void* module, int iconId) {
  if (module == nullptr || iconId != kProgramIconId) return nullptr;
  return static_cast<const ModuleResources*>(module)->programIcon;
}

}  // namespace resources
