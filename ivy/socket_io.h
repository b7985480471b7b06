// The library's only contact with the socket API: small wrappers that report failures as text and
// never raise signals (writes use MSG_NOSIGNAL).
#pragma once

#include <sys/types.h>

#include <chrono>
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
// Readies a peer connection: no Nagle delay, and TCP's own liveness checks, so that a peer whose
// host vanished gives its slot back while one whose program is only slow or stopped (its kernel
// still answers) is kept. An idle link is probed after kKeepAliveIdleSeconds of silence, then
// every kKeepAliveIntervalSeconds; bytes sent that stay unacknowledged for kUnackedLimitSeconds
// (probes included) close it. So a dead link is dropped about 40 s after its last traffic, and a
// partition of a few seconds heals by itself (TCP resends what it lost). A peer that only stops
// reading acknowledges TCP's window probes and is kept, within the outbox bounds.
inline constexpr int kKeepAliveIdleSeconds = 5;
inline constexpr int kKeepAliveIntervalSeconds = 5;
inline constexpr int kKeepAliveProbes = 7;
inline constexpr int kUnackedLimitSeconds = 40;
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

// What ends the poll loop's wait from another thread: its descriptor is polled beside the
// sockets. Opened once per bus object; any thread may ring it.
class WakeUp {
 public:
  WakeUp() = default;
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;
  bool open();  // false with errno set
  bool isOpen() const { return fd_ >= 0; }
  void ring();
  void drain();
  int pollHandle() const { return fd_; }

 private:
  int fd_ = -1;
};

// What a thread that serves no socket sleeps on: a ring from another thread, or an alarm set
// beforehand for a point on the steady clock. Setting an alarm replaces the one set before.
class Doorbell {
 public:
  Doorbell() = default;
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;
  bool open();  // false with errno set
  void ring();
  void setAlarm(std::chrono::steady_clock::time_point due);
  // Until rung or the alarm is due; may return early (a signal), so the caller looks again.
  void sleep();

 private:
  WakeUp ring_;
  int timerFd_ = -1;
};

void closeQuietly(int fd);
// Ends the writing side of a connection (a FIN after what was written).
void shutWrite(int fd);

// A number for the agent id, from the system's random source (the clock when it has none).
uint32_t randomNumber();

}  // namespace ivy
