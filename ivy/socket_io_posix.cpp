/*
 * Puts the bus's sockets, wake-ups and timers on POSIX and Linux calls. Host-order addresses go in
 * and come out; the conversion to network order happens here. Sockets opened here pass to the
 * caller, who waits on them through Poller, moves bytes with the send and receive calls and closes
 * them at the end. A failed call leaves its reason in errno, which the error texts read, so
 * nothing may disturb errno in between. Another thread ends a wait by making an eventfd readable,
 * and Doorbell adds a timer descriptor to that.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "socket_io.h"

namespace ivy {

namespace {

sockaddr_in socketAddress(uint32_t ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Returns false every time, so a bool function can return it directly; socket-returning callers
// drop it with the comma operator and give -1. It reads errno, so call it before close(), which
// may change errno.
bool fail(std::string& error, const std::string& what) {
  error = what + ": " + std::strerror(errno);
  return false;
}

bool setOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

SocketLibrary::SocketLibrary() : ready_(true) {}
SocketLibrary::~SocketLibrary() = default;

std::string lastSocketError() { return std::strerror(errno); }
std::string socketErrorText(int code) { return std::strerror(code); }

std::vector<InterfaceAddress> localInterfaces() {
  std::vector<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  auto ipOf = [](const sockaddr* a) {
    return a && a->sa_family == AF_INET
               ? ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr)
               : 0u;
  };
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, and one with several addresses appears
    // once for each.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    InterfaceAddress address;
    address.ip = ipOf(i->ifa_addr);
    address.netmask = ipOf(i->ifa_netmask);
    // ifa_broadaddr shares its storage with the point-to-point peer address, so it means a
    // broadcast address only under this flag.
    if (i->ifa_flags & IFF_BROADCAST) address.broadcast = ipOf(i->ifa_broadaddr);
    found.push_back(address);
  }
  freeifaddrs(list);
  return found;
}

Socket openListener(uint32_t ip, int& port, std::string& error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(error, "cannot open a TCP socket"), -1;
  sockaddr_in address = socketAddress(ip, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail(error, "cannot bind the TCP listener to " + dottedIp(ip));
    close(fd);
    return -1;
  }
  if (listen(fd, 128) != 0) {
    fail(error, "cannot listen on TCP");
    close(fd);
    return -1;
  }
  // The bind to port 0 let the kernel choose a port; getsockname() overwrites `address` with the
  // real one.
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

Socket openHelloSocket(const BusAddress& bus, std::string& error) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(error, "cannot open a UDP socket"), -1;
  // Both reuse options must be set before bind(), or a second agent on this host could not bind
  // the same address and port.
  if (!setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) || !setOption(fd, SOL_SOCKET, SO_REUSEPORT, 1) ||
      !setOption(fd, SOL_SOCKET, SO_BROADCAST, 1)) {
    fail(error, "cannot set the UDP socket's options");
    close(fd);
    return -1;
  }
  sockaddr_in address = socketAddress(bus.ip, bus.port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail(error, "cannot bind the bus's UDP port " + bus.toString() +
                    " (is that a broadcast or multicast address of this host's networks?)");
    close(fd);
    return -1;
  }
  if (bus.isMulticast()) {
    ip_mreq group{};
    group.imr_multiaddr.s_addr = htonl(bus.ip);
    group.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 ||
        !setOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1)) {
      fail(error, "cannot join the multicast group " + dottedIp(bus.ip));
      close(fd);
      return -1;
    }
  }
  return fd;
}

// Leaves `sourceIp` untouched on -1. A result of 0 is an empty datagram, not an end of stream, and
// a datagram longer than `size` is cut to it.
IoResult receiveDatagram(Socket s, char* data, size_t size, uint32_t& sourceIp) {
  sockaddr_in source{};
  socklen_t length = sizeof source;
  ssize_t got =
      recvfrom(s, data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &length);
  if (got < 0) return -1;
  sourceIp = ntohl(source.sin_addr.s_addr);
  return got;
}

bool sendHello(const BusAddress& bus, const std::string& text, std::string& error) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(error, "cannot open a UDP socket");
  // Without SO_BROADCAST the kernel refuses a send to a broadcast address. The result is not
  // checked here, since sendto() then fails and reports it.
  setOption(fd, SOL_SOCKET, SO_BROADCAST, 1);
  if (bus.isMulticast()) setOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  sockaddr_in address = socketAddress(bus.ip, bus.port);
  ssize_t sent = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address),
                        sizeof address);
  bool ok = sent == static_cast<ssize_t>(text.size());
  if (!ok) fail(error, "cannot send the hello to " + bus.toString());
  close(fd);
  return ok;
}

Socket startConnect(uint32_t ip, int port, bool& outOfDescriptors) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  outOfDescriptors = fd < 0 && (errno == EMFILE || errno == ENFILE);
  if (fd < 0) return -1;
  sockaddr_in address = socketAddress(ip, port);
  // A non-blocking connect normally ends in EINPROGRESS. The caller waits until the socket is
  // writable, then asks connectResult().
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reading SO_ERROR also clears it, so a second call can return 0 after a failure. It is 0 while
// the connect is still in progress too, so ask only once the socket is reported ready.
int connectResult(Socket fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

Socket acceptConnection(Socket listener, uint32_t& peerIp, bool& outOfMemory) {
  outOfMemory = false;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  int fd;
  // A signal, or a peer that gave up while queued, says nothing about the next pending connection,
  // so the loop tries again.
  do {
    fd = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                 SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd >= 0) peerIp = ntohl(address.sin_addr.s_addr);
  if (fd < 0)
    outOfMemory = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
  return fd;
}

uint32_t localAddress(Socket fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohl(address.sin_addr.s_addr);
}

// The numbers agree: 5 s idle plus 7 probes 5 s apart make 40 s, the same as the unacknowledged
// limit, which TCP_USER_TIMEOUT takes in milliseconds (40000). An option that cannot be set leaves
// the kernel's default in force.
void tuneConnection(Socket fd) {
  setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
  setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, kUnackedLimitSeconds * 1000);
}

size_t connectionLimit(size_t most) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  size_t descriptors = static_cast<size_t>(limit.rlim_cur);
  // With a limit of 1024 the reserve is 128, leaving 896; with 256 an eighth is only 32, so 64 are
  // kept back and 192 remain.
  size_t reserve = std::max(kDescriptorReserve, descriptors / 8);
  // Keeps the unsigned subtraction below from wrapping round when the limit is no larger than the
  // reserve.
  if (descriptors <= reserve) return 1;
  return std::min(most, descriptors - reserve);
}

// May write less than `size`; the caller keeps the rest and sends it when the socket is writable
// again. MSG_NOSIGNAL turns a SIGPIPE into a plain error.
IoResult sendSome(Socket fd, const char* data, size_t size) {
  while (true) {
    ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// read() takes no flags, so this returns at once only on a non-blocking socket, as startConnect()
// and acceptConnection() make them. `size` must not be 0, or the result would look like the end of
// the stream.
IoResult receiveSome(Socket fd, char* data, size_t size) {
  while (true) {
    ssize_t got = read(fd, data, size);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  }
}

struct Poller::Entries {
  std::vector<pollfd> fds;
};

Poller::Poller() : entries_(new Entries) {}
Poller::~Poller() { delete entries_; }
void Poller::clear() { entries_->fds.clear(); }
size_t Poller::add(Socket s, bool read, bool write) {
  short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  // The index is the position in the vector, valid until clear().
  entries_->fds.push_back({s, events, 0});
  return entries_->fds.size() - 1;
}
bool Poller::wait(int timeoutMs) {
  int ready = poll(entries_->fds.data(), entries_->fds.size(), timeoutMs);
  if (ready >= 0) return true;
  if (errno != EINTR) return false;
  // An interrupted poll() reports nothing, so results left from an earlier wait are wiped.
  for (pollfd& p : entries_->fds) p.revents = 0;
  return true;
}
bool Poller::any(size_t i) const { return entries_->fds[i].revents != 0; }
bool Poller::readable(size_t i) const {
  // poll() reports POLLHUP and POLLERR even when not asked for. An invalid descriptor (POLLNVAL)
  // shows only in any().
  return (entries_->fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}
bool Poller::writable(size_t i) const { return (entries_->fds[i].revents & POLLOUT) != 0; }
size_t Poller::size() const { return entries_->fds.size(); }

WakeUp::~WakeUp() { closeQuietly(handle_); }

// A second call keeps the open descriptor, so threads already using it are not cut off.
bool WakeUp::open() {
  if (handle_ < 0) handle_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return handle_ >= 0;
}

void WakeUp::ring() {
  uint64_t one = 1;
  ssize_t ignored = write(handle_, &one, sizeof one);  // a full counter still wakes the loop
  (void)ignored;
}

// One read resets the eventfd's counter to zero, so several rings before it end in a single
// wake-up. With nothing rung it returns at once, the descriptor being non-blocking.
void WakeUp::drain() {
  uint64_t count;
  ssize_t ignored = read(handle_, &count, sizeof count);
  (void)ignored;
}

// Closes the timer only; `ring_` closes its own descriptor.
Doorbell::~Doorbell() { closeQuietly(timerFd_); }

bool Doorbell::open() {
  if (!ring_.open()) return false;
  if (timerFd_ < 0) timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  return timerFd_ >= 0;
}

void Doorbell::ring() { ring_.ring(); }

void Doorbell::setAlarm(std::chrono::steady_clock::time_point due) {
  // steady_clock is CLOCK_MONOTONIC, the timer's clock.
  auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  // The zeroed interval makes the alarm fire once. 2,500,000,000 ns splits into 2 s and
  // 500,000,000 ns; being absolute, a time already past fires at once.
  itimerspec expiry{};
  expiry.it_value.tv_sec = at / 1'000'000'000;
  expiry.it_value.tv_nsec = at % 1'000'000'000;
  // An all-zero value would disarm the timer instead.
  if (at == 0) expiry.it_value.tv_nsec = 1;
  timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &expiry, nullptr);
}

void Doorbell::sleep() {
  pollfd fds[2] = {{ring_.pollHandle(), POLLIN, 0}, {timerFd_, POLLIN, 0}};
  if (poll(fds, 2, -1) <= 0) return;
  if (fds[0].revents) ring_.drain();
  // The expiry must be read, or the timer stays readable and every later sleep() returns
  // immediately.
  if (fds[1].revents) {
    uint64_t count;
    ssize_t ignored = read(timerFd_, &count, sizeof count);
    (void)ignored;
  }
}

// Accepts -1, so destructors can pass a handle that was never opened.
void closeQuietly(Socket fd) {
  if (fd >= 0) close(fd);
}

void shutWrite(Socket fd) { ::shutdown(fd, SHUT_WR); }

uint32_t randomNumber() {
  uint32_t random = 0;
  // GRND_NONBLOCK fails instead of waiting when the random source is not ready yet, as early in
  // boot; the clock's low 32 bits then serve.
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
    random = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return random;
}

}  // namespace ivy

namespace ivy {

// A name over 15 characters is refused, not shortened, and the thread keeps its old one.
void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace ivy
