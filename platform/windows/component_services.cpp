#include "platform/component_services.h"

#include <objbase.h>

#include <atomic>

namespace platform {
namespace {
std::atomic<bool> failForTesting{false};
}

long initComponentServices() {
  if (failForTesting) return -1;
  return CoInitialize(nullptr);  // S_OK, or S_FALSE when this thread had it already
}

void uninitComponentServices() {
  if (!failForTesting) CoUninitialize();
}

void failComponentServicesForTesting(bool fail) { failForTesting = fail; }

}  // namespace platform
