#include "platform/component_services.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<bool> failForTesting{false};
}

long initComponentServices() { return failForTesting ? -1 : 0; }
void uninitComponentServices() {}
void failComponentServicesForTesting(bool fail) { failForTesting = fail; }

}  // namespace platform
