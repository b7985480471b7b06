// The socket layer on Winsock 2 (32-bit Windows): WSAPoll for the poll loop, a UDP socket
// connected to itself as the wake-up (Windows has no eventfd), and the alarm as a poll timeout
// computed from the time it is due (no timerfd). Sockets are made non-inheritable and
// non-blocking; Winsock raises no signal on a broken connection, so writes need no flag for it.
#define _CRT_RAND_S  // rand_s, before stdlib.h
// Winsock's headers before windows.h, mstcpip.h after them: the order matters.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mstcpip.h>
// clang-format on

#include <cstdlib>
#include <cstring>
#include <vector>

#include "socket_io.h"

namespace ivy {

namespace {

// TCP_MAXRT (Windows Vista on, in seconds), which MinGW's headers lack.
constexpr int kTcpMaxRetransmitSeconds = 5;

sockaddr_in socketAddress(uint32_t ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

bool fail(std::string& error, const std::string& what) {
  error = what + ": " + lastSocketError();
  return false;
}

bool setOption(Socket s, int level, int name, int value) {
  return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool setNonBlocking(Socket s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// A socket of this process alone: not inherited by the programs it starts.
Socket newSocket(int type, int protocol) {
  SOCKET s = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

}  // namespace

SocketLibrary::SocketLibrary() {
  WSADATA data;
  ready_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

SocketLibrary::~SocketLibrary() {
  if (ready_) WSACleanup();
}

std::string socketErrorText(int code) {
  char text[256] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == ' ' || text[length - 1] == '.'))
    text[--length] = '\0';
  if (length == 0) return "Winsock error " + std::to_string(code);
  return std::string(text, length) + " (" + std::to_string(code) + ")";
}

std::string lastSocketError() { return socketErrorText(WSAGetLastError()); }

std::vector<InterfaceAddress> localInterfaces() {
  std::vector<InterfaceAddress> found;
  Socket probe = newSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (probe == kNoSocket) return found;
  INTERFACE_INFO list[64];
  DWORD bytes = 0;
  if (WSAIoctl(probe, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &bytes, nullptr,
               nullptr) == 0) {
    auto ipOf = [](const sockaddr_gen& a) {
      return a.Address.sa_family == AF_INET ? ntohl(a.AddressIn.sin_addr.s_addr) : 0u;
    };
    for (DWORD i = 0; i < bytes / sizeof(INTERFACE_INFO); ++i) {
      if (!(list[i].iiFlags & IFF_UP)) continue;
      InterfaceAddress address;
      address.ip = ipOf(list[i].iiAddress);
      address.netmask = ipOf(list[i].iiNetmask);
      // Winsock reports 255.255.255.255 as the broadcast address; the network's own is derived.
      if (list[i].iiFlags & IFF_BROADCAST) address.broadcast = address.ip | ~address.netmask;
      if (address.ip != 0) found.push_back(address);
    }
  }
  closeQuietly(probe);
  return found;
}

Socket openListener(uint32_t ip, int& port, std::string& error) {
  Socket s = newSocket(SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return fail(error, "cannot open a TCP socket"), kNoSocket;
  // No other program may take over our port while we listen (Windows lets SO_REUSEADDR steal).
  setOption(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  sockaddr_in address = socketAddress(ip, 0);
  if (!setNonBlocking(s) || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail(error, "cannot bind the TCP listener to " + dottedIp(ip));
    closeQuietly(s);
    return kNoSocket;
  }
  if (listen(s, 128) != 0) {
    fail(error, "cannot listen on TCP");
    closeQuietly(s);
    return kNoSocket;
  }
  int length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return s;
}

namespace {

// What a POSIX bind to the bus address accepts: a multicast group, the limited broadcast, the
// loopback network, or an address or broadcast address of one of this host's networks. Any other
// address is refused before anything is bound or sent there.
bool busOfThisHost(const BusAddress& bus) {
  if (bus.isMulticast() || bus.ip == INADDR_BROADCAST || (bus.ip >> 24) == 127) return true;
  for (const InterfaceAddress& i : localInterfaces())
    if (bus.ip == i.ip || (i.broadcast != 0 && bus.ip == i.broadcast)) return true;
  return false;
}

}  // namespace

Socket openHelloSocket(const BusAddress& bus, std::string& error) {
  if (!busOfThisHost(bus)) {
    error = "cannot bind the bus's UDP port " + bus.toString() +
            " (is that a broadcast or multicast address of this host's networks?)";
    return kNoSocket;
  }
  Socket s = newSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (s == kNoSocket) return fail(error, "cannot open a UDP socket"), kNoSocket;
  // Windows delivers a broadcast or multicast datagram to every socket bound to its port with
  // SO_REUSEADDR, and documents binding a broadcast receiver to any address (a socket bound to a
  // broadcast address hears nothing there): so any address on the bus port, shared with the
  // host's other agents. It then hears the port on every network; a hello from another network
  // is refused by the usual checks, and the TCP listener still binds the bus's network only.
  if (!setOption(s, SOL_SOCKET, SO_REUSEADDR, 1) || !setOption(s, SOL_SOCKET, SO_BROADCAST, 1) ||
      !setNonBlocking(s)) {
    fail(error, "cannot set the UDP socket's options");
    closeQuietly(s);
    return kNoSocket;
  }
  sockaddr_in address = socketAddress(INADDR_ANY, bus.port);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail(error, "cannot bind the bus's UDP port " + std::to_string(bus.port));
    closeQuietly(s);
    return kNoSocket;
  }
  if (bus.isMulticast()) {
    ip_mreq group{};
    group.imr_multiaddr.s_addr = htonl(bus.ip);
    group.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&group),
                   sizeof group) != 0 ||
        !setOption(s, IPPROTO_IP, IP_MULTICAST_LOOP, 1)) {
      fail(error, "cannot join the multicast group " + dottedIp(bus.ip));
      closeQuietly(s);
      return kNoSocket;
    }
  }
  return s;
}

IoResult receiveDatagram(Socket s, char* data, size_t size, uint32_t& sourceIp) {
  sockaddr_in source{};
  int length = sizeof source;
  int got =
      recvfrom(s, data, static_cast<int>(size), 0, reinterpret_cast<sockaddr*>(&source), &length);
  // A datagram longer than the buffer arrives cut (WSAEMSGSIZE): the parser refuses it.
  if (got == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) got = static_cast<int>(size);
  if (got < 0) return -1;
  sourceIp = ntohl(source.sin_addr.s_addr);
  return got;
}

bool sendHello(const BusAddress& bus, const std::string& text, std::string& error) {
  Socket s = newSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (s == kNoSocket) return fail(error, "cannot open a UDP socket");
  setOption(s, SOL_SOCKET, SO_BROADCAST, 1);
  if (bus.isMulticast()) setOption(s, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  sockaddr_in address = socketAddress(bus.ip, bus.port);
  int sent = sendto(s, text.data(), static_cast<int>(text.size()), 0,
                    reinterpret_cast<sockaddr*>(&address), sizeof address);
  bool ok = sent == static_cast<int>(text.size());
  if (!ok) fail(error, "cannot send the hello to " + bus.toString());
  closeQuietly(s);
  return ok;
}

Socket startConnect(uint32_t ip, int port, bool& outOfDescriptors) {
  Socket s = newSocket(SOCK_STREAM, IPPROTO_TCP);
  outOfDescriptors =
      s == kNoSocket && (WSAGetLastError() == WSAEMFILE || WSAGetLastError() == WSAENOBUFS);
  if (s == kNoSocket) return kNoSocket;
  sockaddr_in address = socketAddress(ip, port);
  if (!setNonBlocking(s) ||
      (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
       WSAGetLastError() != WSAEWOULDBLOCK)) {
    int code = WSAGetLastError();
    closeQuietly(s);
    WSASetLastError(code);
    return kNoSocket;
  }
  return s;
}

int connectResult(Socket s) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    return WSAGetLastError();
  return error;
}

Socket acceptConnection(Socket listener, uint32_t& peerIp, bool& outOfMemory) {
  outOfMemory = false;
  sockaddr_in address{};
  int length = sizeof address;
  SOCKET s;
  do {
    s = accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
  } while (s == INVALID_SOCKET &&
           (WSAGetLastError() == WSAEINTR || WSAGetLastError() == WSAECONNRESET));
  if (s == INVALID_SOCKET) {
    outOfMemory = WSAGetLastError() == WSAEMFILE || WSAGetLastError() == WSAENOBUFS;
    return kNoSocket;
  }
  // An accepted socket takes its listener's properties, non-blocking included; made
  // non-inheritable here, since accept() has no flag for it.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  setNonBlocking(s);
  peerIp = ntohl(address.sin_addr.s_addr);
  return static_cast<Socket>(s);
}

uint32_t localAddress(Socket s) {
  sockaddr_in address{};
  int length = sizeof address;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohl(address.sin_addr.s_addr);
}

void tuneConnection(Socket s) {
  setOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
  // Keepalive with our idle time and interval (the probe count is the system's, 10 since
  // Windows Vista), and the bound on unacknowledged data (TCP_MAXRT, in seconds). Windows that
  // lack one of these keep their own defaults.
  setOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
  tcp_keepalive keepAlive{};
  keepAlive.onoff = 1;
  keepAlive.keepalivetime = kKeepAliveIdleSeconds * 1000;
  keepAlive.keepaliveinterval = kKeepAliveIntervalSeconds * 1000;
  DWORD bytes = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepAlive, sizeof keepAlive, nullptr, 0, &bytes, nullptr,
           nullptr);
  setOption(s, IPPROTO_TCP, kTcpMaxRetransmitSeconds, kUnackedLimitSeconds);
}

size_t connectionLimit(size_t most) {
  return most;  // WSAPoll takes any number of sockets; Windows has no descriptor limit to share
}

IoResult sendSome(Socket s, const char* data, size_t size) {
  int sent = send(s, data, static_cast<int>(size), 0);
  if (sent >= 0) return sent;
  return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

IoResult receiveSome(Socket s, char* data, size_t size) {
  while (true) {
    int got = recv(s, data, static_cast<int>(size), 0);
    if (got >= 0) return got;
    int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    return code == WSAEWOULDBLOCK ? -1 : -2;
  }
}

struct Poller::Entries {
  std::vector<WSAPOLLFD> fds;
};

Poller::Poller() : entries_(new Entries) {}
Poller::~Poller() { delete entries_; }
void Poller::clear() { entries_->fds.clear(); }
size_t Poller::add(Socket s, bool read, bool write) {
  short events = static_cast<short>((read ? POLLRDNORM : 0) | (write ? POLLWRNORM : 0));
  entries_->fds.push_back({static_cast<SOCKET>(s), events, 0});
  return entries_->fds.size() - 1;
}
bool Poller::wait(int timeoutMs) {
  if (entries_->fds.empty()) {
    Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return true;
  }
  int ready = WSAPoll(entries_->fds.data(), static_cast<ULONG>(entries_->fds.size()), timeoutMs);
  if (ready != SOCKET_ERROR) return true;
  if (WSAGetLastError() != WSAEINTR) return false;
  for (WSAPOLLFD& p : entries_->fds) p.revents = 0;
  return true;
}
bool Poller::any(size_t i) const { return entries_->fds[i].revents != 0; }
bool Poller::readable(size_t i) const {
  return (entries_->fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
}
bool Poller::writable(size_t i) const { return (entries_->fds[i].revents & POLLWRNORM) != 0; }
size_t Poller::size() const { return entries_->fds.size(); }

WakeUp::~WakeUp() { closeQuietly(handle_); }

bool WakeUp::open() {
  if (handle_ != kNoSocket) return true;
  // A UDP socket on the loopback interface, connected to its own address: a datagram it sends
  // itself makes it readable, which any WSAPoll sees beside the other sockets.
  Socket s = newSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (s == kNoSocket) return false;
  sockaddr_in address = socketAddress(INADDR_LOOPBACK, 0);
  int length = sizeof address;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !setNonBlocking(s)) {
    closeQuietly(s);
    return false;
  }
  handle_ = s;
  return true;
}

void WakeUp::ring() {
  char one = 1;
  send(handle_, &one, 1, 0);  // a full buffer still leaves it readable
}

void WakeUp::drain() {
  char bytes[64];
  while (recv(handle_, bytes, sizeof bytes, 0) > 0) {
  }
}

Doorbell::~Doorbell() = default;

bool Doorbell::open() { return ring_.open(); }

void Doorbell::ring() { ring_.ring(); }

void Doorbell::setAlarm(std::chrono::steady_clock::time_point due) {
  due_.store(due.time_since_epoch().count(), std::memory_order_release);
  ring_.ring();  // the sleeper computes its timeout again
}

void Doorbell::sleep() {
  int timeoutMs = -1;
  int64_t due = due_.load(std::memory_order_acquire);
  if (due != INT64_MAX) {
    auto left = std::chrono::steady_clock::duration(due) -
                std::chrono::steady_clock::now().time_since_epoch();
    if (left.count() <= 0) {
      // Due: it fires once, as a timer would.
      due_.compare_exchange_strong(due, INT64_MAX, std::memory_order_acq_rel);
      return;
    }
    // Rounded up, so that the sleeper never wakes before it is due.
    timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  WSAPOLLFD fd{static_cast<SOCKET>(ring_.pollHandle()), POLLRDNORM, 0};
  if (WSAPoll(&fd, 1, timeoutMs) > 0) ring_.drain();
}

void closeQuietly(Socket s) {
  if (s != kNoSocket) closesocket(static_cast<SOCKET>(s));
}

void shutWrite(Socket s) { shutdown(static_cast<SOCKET>(s), SD_SEND); }

uint32_t randomNumber() {
  unsigned int random = 0;
  if (rand_s(&random) != 0)
    random = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return random;
}

void nameThisThread(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  auto set = kernel ? reinterpret_cast<SetDescription>(
                          reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                    : nullptr;
  if (!set) return;
  wchar_t wide[32] = {};
  for (size_t i = 0; i < 31 && name[i]; ++i) wide[i] = static_cast<wchar_t>(name[i]);
  set(GetCurrentThread(), wide);
}

}  // namespace ivy
