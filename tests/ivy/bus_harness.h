// Shared by the bus tests: a recorder of callbacks, and a raw-socket peer that speaks the framing
// by hand, so that the library is checked against bytes and not only against itself. Every bus
// is on 127.255.255.255 with a port of the test's own.
#pragma once

#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ivy/Ivy.h"

namespace ivytest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string busAt(int port) { return "127.255.255.255:" + std::to_string(port); }

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto giveUp = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > giveUp) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Records every callback as one line of text: "connected B", "disconnected B", "TAG a|b",
// "direct B 42 text", in the order the delivery thread made them.
class Recorder : public IvyApplicationCallback {
 public:
  class Binding : public IvyMessageCallback {
   public:
    Binding(Recorder& recorder, std::string tag) : recorder_(recorder), tag_(std::move(tag)) {}
    void OnMessage(IvyPeer* peer, int argc, const char** argv) override {
      std::string line = tag_;
      for (int i = 0; i < argc; ++i) {
        line += i ? '|' : ' ';
        line += argv[i];
      }
      if (argv[argc] != nullptr) line += " (argv not null-terminated)";
      recorder_.add(line, peer);
      if (onMessage) onMessage();
    }
    std::function<void()> onMessage;

   private:
    Recorder& recorder_;
    std::string tag_;
  };

  void OnApplicationConnected(IvyPeer* peer) override { add("connected " + peer->name(), peer); }
  void OnApplicationDisconnected(IvyPeer* peer) override {
    add("disconnected " + peer->name(), peer);
  }

  // A message callback that records under `tag`; owned by the recorder.
  Binding* binding(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    bindings_.push_back(std::make_unique<Binding>(*this, tag));
    return bindings_.back().get();
  }
  void add(const std::string& line, IvyPeer* peer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      lastPeer_ = peer->name() + "@" + peer->host();
    }
    changed_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::string lastPeer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastPeer_;
  }
  size_t count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  // Waits until `line` has been recorded `times` times.
  bool waitFor(const std::string& line, size_t times = 1, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times;
    });
  }
  bool waitForSize(size_t size, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return lines_.size() >= size; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string lastPeer_;
  std::vector<std::unique_ptr<Binding>> bindings_;
};

// The few socket calls a hand-written peer needs, on BSD sockets and on Winsock 2.
#if defined(_WIN32)
using RawSocket = SOCKET;
inline constexpr RawSocket kNoRawSocket = INVALID_SOCKET;
using PollEntry = WSAPOLLFD;
inline int pollSockets(PollEntry* entries, unsigned count, int ms) {
  return WSAPoll(entries, count, ms);
}
inline void closeSocket(RawSocket s) { closesocket(s); }
inline RawSocket openSocket(int type) { return socket(AF_INET, type, 0); }
inline RawSocket acceptSocket(RawSocket listener) { return accept(listener, nullptr, nullptr); }
inline constexpr int kNoSignal = 0;
inline constexpr int kShutWrite = SD_SEND;
inline constexpr int kShutBoth = SD_BOTH;
// Winsock is started once for the test program.
struct WinsockForTests {
  WinsockForTests() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
inline WinsockForTests winsockForTests;
#else
using RawSocket = int;
inline constexpr RawSocket kNoRawSocket = -1;
using PollEntry = pollfd;
inline int pollSockets(PollEntry* entries, unsigned count, int ms) {
  return poll(entries, count, ms);
}
inline void closeSocket(RawSocket s) { close(s); }
inline RawSocket openSocket(int type) { return socket(AF_INET, type | SOCK_CLOEXEC, 0); }
inline RawSocket acceptSocket(RawSocket listener) {
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kShutWrite = SHUT_WR;
inline constexpr int kShutBoth = SHUT_RDWR;
#endif
inline bool setIntOption(RawSocket s, int level, int name, int value) {
  return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}
// Waits up to `ms` for `s` to be readable.
inline bool readableWithin(RawSocket s, int ms) {
  PollEntry p{s, POLLIN, 0};
  return pollSockets(&p, 1, ms) == 1;
}

// A bus peer written by hand.
class RawPeer {
 public:
  ~RawPeer() {
    if (fd_ != kNoRawSocket) closeSocket(fd_);
    if (listener_ != kNoRawSocket) closeSocket(listener_);
    if (udp_ != kNoRawSocket) closeSocket(udp_);
  }

  // Opens a listener on 127.0.0.1 and returns its port.
  int listen() {
    listenOn(0);
    return port_;
  }
  // Opens a listener on 127.0.0.1 at `port`; false when another socket listens there (one
  // left waiting from an earlier run does not count).
  bool listenOn(int port) {
    if (listener_ != kNoRawSocket) closeSocket(listener_);
    listener_ = openSocket(SOCK_STREAM);
    setIntOption(listener_, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in address = loopback(port);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    return true;
  }
  // Sends `datagram` to the bus, as a newcomer's hello.
  static void sendDatagram(int busPort, const std::string& datagram) {
    RawSocket fd = openSocket(SOCK_DGRAM);
    setIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7FFFFFFF);  // 127.255.255.255
    address.sin_port = htons(static_cast<uint16_t>(busPort));
    sendto(fd, datagram.data(), static_cast<int>(datagram.size()), 0,
           reinterpret_cast<sockaddr*>(&address), sizeof address);
    closeSocket(fd);
  }
  // Waits for the library to connect to our listener.
  bool accept(std::chrono::milliseconds limit = 3s) {
    if (!readableWithin(listener_, static_cast<int>(limit.count()))) return false;
    fd_ = acceptSocket(listener_);
    return fd_ != kNoRawSocket;
  }
  // Waits for another connection to our listener and hands it to `into`.
  bool acceptInto(RawPeer& into, std::chrono::milliseconds limit = 3s) {
    if (!readableWithin(listener_, static_cast<int>(limit.count()))) return false;
    into.fd_ = acceptSocket(listener_);
    return into.fd_ != kNoRawSocket;
  }
  // Accepts a connection waiting for our listener and closes it at once; false when none comes
  // within `limit`.
  bool acceptAndClose(std::chrono::milliseconds limit) {
    if (!readableWithin(listener_, static_cast<int>(limit.count()))) return false;
    RawSocket s = acceptSocket(listener_);
    if (s != kNoRawSocket) closeSocket(s);
    return true;
  }
  // Ends our writing side (a FIN), or both sides.
  void shutWrite() { shutdown(fd_, kShutWrite); }
  void shutBoth() { shutdown(fd_, kShutBoth); }
  // Hears hellos on the bus port (before the library starts).
  void hear(int busPort) {
    udp_ = openSocket(SOCK_DGRAM);
    setIntOption(udp_, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
#if defined(_WIN32)
    // Windows hears broadcasts on a socket bound to any address, not to the broadcast address.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
#else
    setIntOption(udp_, SOL_SOCKET, SO_REUSEPORT, 1);
    address.sin_addr.s_addr = htonl(0x7FFFFFFF);
#endif
    address.sin_port = htons(static_cast<uint16_t>(busPort));
    bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  std::optional<std::string> nextHello(std::chrono::milliseconds limit = 3s) {
    if (!readableWithin(udp_, static_cast<int>(limit.count()))) return std::nullopt;
    char datagram[2048];
    int got = static_cast<int>(recv(udp_, datagram, sizeof datagram, 0));
    return got < 0 ? std::nullopt : std::optional<std::string>(std::string(datagram, got));
  }
  bool connectTo(int port) {
    fd_ = openSocket(SOCK_STREAM);
    sockaddr_in address = loopback(port);
    return connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  void setReceiveBuffer(int bytes) { setIntOption(fd_, SOL_SOCKET, SO_RCVBUF, bytes); }

  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      int sent = static_cast<int>(
          ::send(fd_, bytes.data() + done, static_cast<int>(bytes.size() - done), kNoSignal));
      if (sent <= 0) return;
      done += static_cast<size_t>(sent);
    }
  }
  // The next whole line with its line feed; nullopt on timeout or end of stream.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 3s) {
    auto giveUp = Clock::now() + limit;
    while (true) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end + 1);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (!fill(giveUp)) return std::nullopt;
    }
  }
  // True once the library has closed its side (after any bytes still unread, which are dropped).
  bool waitForEnd(std::chrono::milliseconds limit = 3s) {
    auto giveUp = Clock::now() + limit;
    while (fill(giveUp)) buffer_.clear();
    return ended_;
  }
  // Nothing arrives within `quiet`.
  bool silentFor(std::chrono::milliseconds quiet) {
    if (!buffer_.empty()) return false;
    return !fill(Clock::now() + quiet) && !ended_;
  }
  int port() const { return port_; }
  RawSocket fd() const { return fd_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  bool fill(Clock::time_point giveUp) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
    if (left.count() < 0 || ended_) return false;
    if (!readableWithin(fd_, static_cast<int>(left.count()))) return false;
    char chunk[65536];
    int got = static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  RawSocket listener_ = kNoRawSocket;
  RawSocket udp_ = kNoRawSocket;
  RawSocket fd_ = kNoRawSocket;
  int port_ = 0;
  bool ended_ = false;
  std::string buffer_;
};

}  // namespace ivytest
