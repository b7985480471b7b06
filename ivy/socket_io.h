// The library's only contact with the socket API: small wrappers that report failures as text and
// never raise signals (writes use MSG_NOSIGNAL).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bus_address.h"

namespace ivy {

std::string dottedIp(uint32_t ip);  // host byte order in, "a.b.c.d" out

// The IPv4 addresses of this host's interfaces that are up (empty when they cannot be read).
std::vector<InterfaceAddress> localInterfaces();

// A TCP listener on `ip` (host order), an ephemeral port; returns the fd or -1 with `error`.
int openListener(uint32_t ip, int& port, std::string& error);
// The UDP socket that hears hellos: bound to the bus address itself, shared with other agents of
// the host (SO_REUSEADDR, SO_REUSEPORT), and joined to the group on a multicast bus.
int openHelloSocket(const BusAddress& bus, std::string& error);
// Sends one datagram to the bus from a socket of its own, so that its source is this host's
// address on the bus's network and never the bus address itself.
bool sendHello(const BusAddress& bus, const std::string& text, std::string& error);

// Starts a non-blocking connect; returns the fd (the connection may still be in progress) or -1.
int startConnect(uint32_t ip, int port);
// 0 once a started connect has succeeded, otherwise its errno.
int connectResult(int fd);
// Accepts one pending connection, non-blocking; -1 when none is left.
int acceptConnection(int listener, uint32_t& peerIp);
// The local address of a connected socket (host order).
uint32_t localAddress(int fd);
// Readies a peer connection: no Nagle delay, and TCP keepalive so that a peer that vanished
// gives its slot back. A peer whose host answers a probe with a reset is dropped at the first
// probe, kKeepAliveIdle after the last traffic; a silent link only after kKeepAliveProbes probes
// kKeepAliveInterval apart went unanswered (35 s, 40 s after the last traffic), so that a
// partition of a few seconds heals by itself. A link with bytes unacknowledged is left to TCP's
// own retransmission timeout.
inline constexpr int kKeepAliveIdleSeconds = 5;
inline constexpr int kKeepAliveIntervalSeconds = 5;
inline constexpr int kKeepAliveProbes = 7;
void tuneConnection(int fd);

// The connections the process's descriptor limit leaves room for, at most `most`: the soft
// limit less a reserve for the program's own files, sound device and libraries (an eighth of
// the limit, at least kDescriptorReserve).
inline constexpr size_t kDescriptorReserve = 64;
size_t connectionLimit(size_t most);

// send() without SIGPIPE and without blocking: bytes written, 0 when the socket is full, -1 on a
// failed connection.
ssize_t sendSome(int fd, const char* data, size_t size);
// read(): bytes read, 0 at end of stream, -1 when nothing is available now, -2 on failure.
ssize_t receiveSome(int fd, char* data, size_t size);

// An eventfd that wakes the poll loop.
int openWakeup();
void signalWakeup(int fd);
void drainWakeup(int fd);

void closeQuietly(int fd);

}  // namespace ivy
