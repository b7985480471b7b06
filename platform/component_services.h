// The stand-in for the component services' per-thread initialisation (CoInitialize/CoUninitialize).
#pragma once

namespace platform {

// Returns a status; any non-negative status counts as success. Linux needs no such services, so
// this succeeds, unless a test has asked it to fail through failComponentServicesForTesting.
long initComponentServices();
void uninitComponentServices();
void failComponentServicesForTesting(bool fail);

}  // namespace platform
