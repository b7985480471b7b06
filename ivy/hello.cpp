/*
 * Converts a hello datagram to its fields and back. Parsing eats the line from the left, one token
 * at a time, and whether a space followed the last token decides if more fields are due.
 */
#include "hello.h"

#include <charconv>

namespace ivy {

namespace {

// Splits off the text up to the next space (or the end); `rest` keeps what follows the space.
std::string_view takeToken(std::string_view& rest, bool& hadSpace) {
  size_t space = rest.find(' ');
  hadSpace = space != std::string_view::npos;
  std::string_view token = rest.substr(0, space);
  // Without a space, space + 1 would wrap to 0 and give the whole text back.
  rest = hadSpace ? rest.substr(space + 1) : std::string_view();
  return token;
}

bool parseDecimal(std::string_view token, int& value) {
  // Nine digits, at most 999999999, fit an int, so the conversion below cannot overflow.
  if (token.empty() || token.size() > 9) return false;
  for (char c : token)
    if (c < '0' || c > '9') return false;
  std::from_chars(token.data(), token.data() + token.size(), value);
  return true;
}

}  // namespace

HelloStatus parseHello(std::string_view datagram, Hello& hello) {
  if (datagram.size() > kMaxHelloBytes) return HelloStatus::kMalformed;
  if (!datagram.empty() && datagram.back() == '\n') datagram.remove_suffix(1);
  if (!datagram.empty() && datagram.back() == '\r') datagram.remove_suffix(1);
  if (datagram.find('\n') != std::string_view::npos) return HelloStatus::kMalformed;
  if (datagram.find('\0') != std::string_view::npos) return HelloStatus::kMalformed;

  std::string_view rest = datagram;
  bool hadSpace = false;
  int version = 0;
  if (!parseDecimal(takeToken(rest, hadSpace), version)) return HelloStatus::kMalformed;
  // Tested before the other fields, so "4 x" counts as another version, not as malformed.
  if (version != kProtocolVersion) return HelloStatus::kOtherVersion;
  if (!hadSpace) return HelloStatus::kMalformed;
  int port = 0;
  if (!parseDecimal(takeToken(rest, hadSpace), port) || port < 1 || port > 65535)
    return HelloStatus::kMalformed;
  hello.port = port;
  hello.agentId.clear();
  hello.name.clear();
  if (!hadSpace) return HelloStatus::kOk;  // the short form
  std::string_view agentId = takeToken(rest, hadSpace);
  // "3 2010 " ends here: a space after the port promises an id. hello.port is already overwritten
  // by then.
  if (agentId.empty()) return HelloStatus::kMalformed;
  hello.agentId.assign(agentId);
  hello.name.assign(rest);
  return HelloStatus::kOk;
}

// agentId must be non-empty and without spaces, or parseHello refuses the line or reads the id's
// tail as name.
std::string formatHello(int port, std::string_view agentId, std::string_view name) {
  std::string text = std::to_string(kProtocolVersion) + ' ' + std::to_string(port) + ' ';
  text.append(agentId);
  text.push_back(' ');
  text.append(name);
  text.push_back('\n');
  return text;
}

}  // namespace ivy
