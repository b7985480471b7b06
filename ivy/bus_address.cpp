/*
 * Turns the text of a bus address into an IP and a port, and picks the local address to listen on
 * for that bus. parseBusAddress splits the text at the colon and fills in defaults for a missing
 * part; the network and the port both end up in parseDecimal, which does the range check. The
 * output address is written as parsing goes, so it is meaningful only when true is returned.
 */
#include "bus_address.h"

#include <cstring>
#include <string_view>

namespace ivy {

namespace {

constexpr size_t kMaxAddressLength = 255;

bool parseDecimal(std::string_view text, int maxValue, int& value) {
  // Five digits at most keep the sum below 100000, so int cannot overflow; leading zeros count as
  // digits.
  if (text.empty() || text.size() > 5) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= maxValue;
}

bool parseNetwork(std::string_view text, uint32_t& ip) {
  ip = 0;
  int octets = 0;
  while (true) {
    size_t dot = text.find('.');
    int octet = 0;
    // A trailing dot leaves an empty piece, which parseDecimal refuses, and a fifth piece stops
    // here.
    if (octets == 4 || !parseDecimal(text.substr(0, dot), 255, octet)) return false;
    ip = (ip << 8) | static_cast<uint32_t>(octet);
    ++octets;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // "10.1" becomes 10.1.255.255.
  for (; octets < 4; ++octets) ip = (ip << 8) | 255;
  return true;
}

}  // namespace

std::string BusAddress::toString() const {
  return std::to_string(ip >> 24) + '.' + std::to_string((ip >> 16) & 255) + '.' +
         std::to_string((ip >> 8) & 255) + '.' + std::to_string(ip & 255) + ':' +
         std::to_string(port);
}

bool parseBusAddress(const char* text, BusAddress& address, std::string& error) {
  if (text == nullptr || *text == '\0') text = kDefaultBusAddress;
  // Reading stops one character past the limit, enough to tell that the text is too long.
  std::string_view input(text, strnlen(text, kMaxAddressLength + 1));
  auto fail = [&](const char* why) {
    error = "bad bus address '" + std::string(input.substr(0, kMaxAddressLength)) + "': " + why +
            " (expected a.b.c.d:port, a shortened network such as 127:2010, or :port)";
    return false;
  };
  if (input.size() > kMaxAddressLength) return fail("too long");

  size_t colon = input.find(':');
  std::string_view network = input.substr(0, colon);
  address.port = kDefaultBusPort;
  if (colon != std::string_view::npos) {
    std::string_view port = input.substr(colon + 1);
    if (port.find(':') != std::string_view::npos) return fail("more than one ':'");
    if (!parseDecimal(port, 65535, address.port) || address.port == 0)
      return fail("the port must be a number from 1 to 65535");
  }
  if (network.empty()) network = "127.255.255.255";
  if (!parseNetwork(network, address.ip))
    return fail("the network must be up to four numbers from 0 to 255 joined by '.'");
  return true;
}

uint32_t listenAddressFor(const BusAddress& bus, const std::vector<InterfaceAddress>& interfaces) {
  constexpr uint32_t kLoopbackListenIp = 0x7F000001;  // 127.0.0.1
  if (bus.isLoopback()) return kLoopbackListenIp;
  if (bus.isMulticast()) return 0;
  // Exact broadcast matches are tried on every interface first, so an earlier interface with a
  // wider netmask cannot win over the one whose broadcast address this is.
  for (const InterfaceAddress& i : interfaces)
    if (i.broadcast != 0 && i.broadcast == bus.ip) return i.ip;
  for (const InterfaceAddress& i : interfaces)
    if (i.netmask != 0 && (i.ip & i.netmask) == (bus.ip & i.netmask)) return i.ip;
  return 0;
}

}  // namespace ivy
