/*
 * Keeps one constant module record and hands its icon to callers that pass the record's address
 * back as an opaque handle.
 */
#include "resources/program_resources.h"

#include "resources/program_icon.xpm"

namespace resources {
namespace {
const ModuleResources kModule{kProgramIconXpm};
}

const ModuleResources* programModule() { return &kModule; }

const char* const* loadIcon(const void* module, int iconId) {
  if (module == nullptr || iconId != kProgramIconId) return nullptr;
  return static_cast<const ModuleResources*>(module)->programIcon;
}

}  // namespace resources
