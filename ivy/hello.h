// The UDP hello an agent sends once when it joins: "3 <tcp-port> <agent-id> <name>\n".
#pragma once

#include <string>
#include <string_view>

namespace ivy {

inline constexpr int kProtocolVersion = 3;
// A hello longer than this is not one an agent would send; refused unparsed.
inline constexpr size_t kMaxHelloBytes = 4096;

struct Hello {
  int port = 0;
  std::string agentId;  // empty in the short form "3 <port>"
  std::string name;     // the rest of the line; may hold spaces; may be empty
};

enum class HelloStatus { kOk, kOtherVersion, kMalformed };

// Parses one datagram. A trailing line feed (and a carriage return before it) is optional.
HelloStatus parseHello(std::string_view datagram, Hello& hello);

std::string formatHello(int port, std::string_view agentId, std::string_view name);

}  // namespace ivy
