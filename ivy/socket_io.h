// The library's only contact with the operating system's sockets, wake-ups, timers, random source
// and threads: small wrappers that report failures as text and never raise signals. Everything
// above this layer (the poll loop, the hand-over of the sockets) names no system object. One
// implementation per platform: socket_io_posix.cpp (BSD sockets, poll, eventfd, timerfd) and
// socket_io_windows.cpp (Winsock 2, WSAPoll, a loopback socket pair as the wake-up, a poll timeout
// computed from the alarm in place of a timer).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bus_address.h"

namespace ivy {

// A socket as the system names it.
#if defined(_WIN32)
using Socket = uintptr_t;  // SOCKET
inline constexpr Socket kNoSocket = ~uintptr_t{0};
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif
// The byte counts of a send or a receive, with the negative results documented below.
using IoResult = long;

// The socket library is ready while one of these lives (Winsock's start-up; nothing on POSIX).
class SocketLibrary {
 public:
  SocketLibrary();
  ~SocketLibrary();
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
};

// The text of the last socket error on this thread (errno, WSAGetLastError()), and of a code.
std::string lastSocketError();
std::string socketErrorText(int code);

// Host byte order in, "a.b.c.d" out.
inline std::string dottedIp(uint32_t ip) {
  return std::to_string(ip >> 24) + '.' + std::to_string((ip >> 16) & 255) + '.' +
         std::to_string((ip >> 8) & 255) + '.' + std::to_string(ip & 255);
}

// The IPv4 addresses of this host's interfaces that are up (empty when they cannot be read).
std::vector<InterfaceAddress> localInterfaces();

// A TCP listener on `ip` (host order), an ephemeral port; returns it or kNoSocket with `error`.
Socket openListener(uint32_t ip, int& port, std::string& error);
// The UDP socket that hears hellos, shared with other agents of the host, and joined to the group
// on a multicast bus. On POSIX it is bound to the bus address itself (so it hears only its own
// bus); on Windows to any address on the bus port, as Windows' rules for broadcast receivers say.
Socket openHelloSocket(const BusAddress& bus, std::string& error);
// One waiting datagram, without blocking: its length (the source's address in `sourceIp`, host
// order), or -1 when none waits.
IoResult receiveDatagram(Socket s, char* data, size_t size, uint32_t& sourceIp);
// Sends one datagram to the bus from a socket of its own, so that its source is this host's
// address on the bus's network and never the bus address itself.
bool sendHello(const BusAddress& bus, const std::string& text, std::string& error);

// Starts a non-blocking connect; returns the socket (the connection may still be in progress) or
// kNoSocket, with `outOfDescriptors` set when the process has none left.
Socket startConnect(uint32_t ip, int port, bool& outOfDescriptors);
// 0 once a started connect has succeeded, otherwise its error code (socketErrorText()).
int connectResult(Socket s);
// Accepts one pending connection, non-blocking; kNoSocket when none is left, with `outOfMemory`
// set when the process ran out of descriptors or buffers (the caller pauses accepting).
Socket acceptConnection(Socket listener, uint32_t& peerIp, bool& outOfMemory);
// The local address of a connected socket (host order).
uint32_t localAddress(Socket s);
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
void tuneConnection(Socket s);

// The connections the process's descriptor limit leaves room for, at most `most`: the soft
// limit less a reserve for the program's own files, sound device and libraries (an eighth of
// the limit, at least kDescriptorReserve).
inline constexpr size_t kDescriptorReserve = 64;
size_t connectionLimit(size_t most);

// send() without a signal and without blocking: bytes written, 0 when the socket is full, -1 on a
// failed connection.
IoResult sendSome(Socket s, const char* data, size_t size);
// recv(): bytes read, 0 at end of stream, -1 when nothing is available now, -2 on failure.
IoResult receiveSome(Socket s, char* data, size_t size);

// One wait over many sockets: add() each with what to wait for, then wait(); the results are read
// by the index add() gave.
class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  void clear();
  size_t add(Socket s, bool read, bool write);
  // Up to `timeoutMs` (-1: no limit): false when the wait itself failed (lastSocketError()); an
  // interrupted wait counts as a wait that ended with nothing ready.
  bool wait(int timeoutMs);
  bool any(size_t i) const;       // anything happened to it
  bool readable(size_t i) const;  // data, the end of the stream or an error: a read tells which
  bool writable(size_t i) const;
  size_t size() const;

 private:
  struct Entries;
  Entries* entries_;
};

// What ends the poll loop's wait from another thread: its descriptor is polled beside the
// sockets. Opened once per bus object; any thread may ring it.
class WakeUp {
 public:
  WakeUp() = default;
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;
  bool open();  // false with errno set
  bool isOpen() const { return handle_ != kNoSocket; }
  void ring();
  void drain();
  Socket pollHandle() const { return handle_; }

 private:
  Socket handle_ = kNoSocket;  // POSIX: an eventfd; Windows: a UDP socket connected to itself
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
  int timerFd_ = -1;  // POSIX: a timerfd
  // Windows: when the alarm is due, in steady-clock ticks (max: none), read by the sleeper.
  std::atomic<int64_t> due_{INT64_MAX};
};

void closeQuietly(Socket s);
// Ends the writing side of a connection (a FIN after what was written).
void shutWrite(Socket s);

// A number for the agent id, from the system's random source (the clock when it has none).
uint32_t randomNumber();

// Names the calling thread for the system's tools (top -H, a debugger); at most 15 characters.
void nameThisThread(const char* name);

}  // namespace ivy
