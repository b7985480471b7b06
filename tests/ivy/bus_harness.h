// Shared by the bus tests: a recorder of callbacks, and a raw-socket peer that speaks the framing
// by hand, so that the library is checked against bytes and not only against itself. Every bus
// is on 127.255.255.255 with a port of the test's own.
#pragma once

#if !defined(_WIN32)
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

#if !defined(_WIN32)
// A bus peer written by hand (BSD sockets: the tests that use it are built on POSIX only).
class RawPeer {
 public:
  ~RawPeer() {
    if (fd_ >= 0) close(fd_);
    if (listener_ >= 0) close(listener_);
    if (udp_ >= 0) close(udp_);
  }

  // Opens a listener on 127.0.0.1 and returns its port.
  int listen() {
    listenOn(0);
    return port_;
  }
  // Opens a listener on 127.0.0.1 at `port`; false when another socket listens there (one
  // left waiting from an earlier run does not count).
  bool listenOn(int port) {
    if (listener_ >= 0) close(listener_);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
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
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7FFFFFFF);  // 127.255.255.255
    address.sin_port = htons(static_cast<uint16_t>(busPort));
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
           sizeof address);
    close(fd);
  }
  // Waits for the library to connect to our listener.
  bool accept(std::chrono::milliseconds limit = 3s) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  // Waits for another connection to our listener and hands it to `into`.
  bool acceptInto(RawPeer& into, std::chrono::milliseconds limit = 3s) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    into.fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return into.fd_ >= 0;
  }
  // Hears hellos on the bus port (before the library starts).
  void hear(int busPort) {
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(udp_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7FFFFFFF);
    address.sin_port = htons(static_cast<uint16_t>(busPort));
    bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  std::optional<std::string> nextHello(std::chrono::milliseconds limit = 3s) {
    pollfd p{udp_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char datagram[2048];
    ssize_t got = recv(udp_, datagram, sizeof datagram, 0);
    return got < 0 ? std::nullopt : std::optional<std::string>(std::string(datagram, got));
  }
  bool connectTo(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    return connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  void setReceiveBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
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
  int fd() const { return fd_; }
  int listenerFd() const { return listener_; }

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
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char chunk[65536];
    ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  int listener_ = -1;
  int udp_ = -1;
  int fd_ = -1;
  int port_ = 0;
  bool ended_ = false;
  std::string buffer_;
};

#endif  // !_WIN32

}  // namespace ivytest
