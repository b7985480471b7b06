// Any text through the bus address parser: it either gives an error naming the text, or an
// address whose canonical form parses to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bus_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // stops at an inner NUL
  ivy::BusAddress address;
  std::string error;
  if (!ivy::parseBusAddress(text.c_str(), address, error)) {
    if (error.rfind("bad bus address '", 0) != 0) std::abort();
    return 0;
  }
  if (address.port < 1 || address.port > 65535) std::abort();
  ivy::BusAddress again;
  if (!ivy::parseBusAddress(address.toString().c_str(), again, error) || again.ip != address.ip ||
      again.port != address.port)
    std::abort();
  return 0;
}
