// Bus addresses as users type them: "a.b.c.d:port", a shortened network whose missing trailing
// octets are 255 ("127:2010"), ":port" for the default network, and no port for 2010.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// One IPv4 address of this host's interfaces, host byte order; broadcast is 0 without one.
struct InterfaceAddress {
  uint32_t ip = 0;
  uint32_t netmask = 0;
  uint32_t broadcast = 0;
};

// Where the TCP listener of an agent on `bus` binds, so that it can be reached from the bus's
// network only: 127.0.0.1 on a loopback bus; on a broadcast bus, the address of the interface
// whose broadcast address it is, else of the interface whose network holds it; 0 (every
// interface) for a multicast bus or a network that none of `interfaces` is on.
uint32_t listenAddressFor(const BusAddress& bus, const std::vector<InterfaceAddress>& interfaces);

}  // namespace ivy
