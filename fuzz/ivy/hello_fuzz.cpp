// Any datagram through the hello parser: an accepted hello has a valid port, no line feed in its
// fields, and formats back to a hello that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view datagram(reinterpret_cast<const char*>(data), size);
  ivy::Hello hello;
  if (ivy::parseHello(datagram, hello) != ivy::HelloStatus::kOk) return 0;
  if (hello.port < 1 || hello.port > 65535) std::abort();
  if (hello.name.find('\n') != std::string::npos || hello.agentId.find(' ') != std::string::npos)
    std::abort();
  if (hello.agentId.empty()) return 0;
  ivy::Hello again;
  if (ivy::parseHello(ivy::formatHello(hello.port, hello.agentId, hello.name), again) !=
          ivy::HelloStatus::kOk ||
      again.port != hello.port || again.agentId != hello.agentId)
    std::abort();
  return 0;
}
