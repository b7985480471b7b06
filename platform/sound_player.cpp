/*
 * Keeps the chosen sound device's name, "default" until set; playSoundSync returns at once,
 * silent.
 */
#include "platform/sound_player.h"

#include <string>

namespace platform {
namespace {
std::string device = "default";
}

void setSoundDevice(const char* name) { device = name; }
const char* soundDevice() { return device.c_str(); }
void playSoundSync(const char*) {}

}  // namespace platform
