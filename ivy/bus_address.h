// Bus addresses as users type them: "a.b.c.d:port", a shortened network whose missing trailing
// octets are 255 ("127:2010"), ":port" for the default network, and no port for 2010.
#pragma once

#include <cstdint>
#include <string>

#include "ivy/Ivy.h"

namespace ivy {
inline constexpr int kDefaultBusPort = 2010;

struct BusAddress {
  uint32_t ip = 0;  // host byte order
  int port = 0;

  bool isMulticast() const { return (ip >> 28) == 0xE; }  // 224.0.0.0 to 239.255.255.255
  bool isLoopback() const { return (ip >> 24) == 127; }
  std::string toString() const;  // "a.b.c.d:port"
};

// Parses `text` (null or empty: the default bus). On failure returns false and puts into
// `error` what was wrong, in a sentence that names the text.
bool parseBusAddress(const char* text, BusAddress& address, std::string& error);

}  // namespace ivy
