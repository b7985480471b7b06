// The bus object's life cycle: start() opens the sockets and starts the threads, stop() ends the
// I/O thread and waits out the callback of its start() that runs, shutdown() ends both threads.
//
// Thread ownership: these run on the caller's thread under lifecycleMutex_, which the library's
// own threads never take. The sockets and the agent id are written here only before the I/O
// thread starts and after it has been joined; in between they are the I/O thread's. The hooks and
// the last error are shared by every thread under their own small mutexes.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bus.h"
#include "socket_io.h"

using ivy::BusAddress;

namespace {

std::string newAgentId(int port) {
  uint32_t random = ivy::randomNumber();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(random % 100000000) + ':' + std::to_string(ms) + ':' + std::to_string(port);
}

}  // namespace

void Ivy::Impl::setDieHook(std::function<void()> hook) {
  ivy::MutexLock lock(hooksMutex_);
  dieHook_ = std::move(hook);
}

void Ivy::Impl::setDirectHook(std::function<void(IvyPeer*, int, const char*)> hook) {
  ivy::MutexLock lock(hooksMutex_);
  directHook_ = std::move(hook);
}

std::string Ivy::Impl::lastError() {
  ivy::MutexLock lock(errorMutex_);
  return lastError_;
}

void Ivy::Impl::recordError(std::string text) {
  trace("%s", text.c_str());
  ivy::MutexLock lock(errorMutex_);
  lastError_ = std::move(text);
}

void Ivy::Impl::trace(const char* format, ...) {
  if (!verbose_) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fprintf(stderr, "ivy %s: %s\n", appName_.c_str(), line);
}

Ivy::Impl::Role Ivy::Impl::role() const {
  std::thread::id self = std::this_thread::get_id();
  if (self == ioThreadId_.load()) return inDieHook_.load() ? Role::kDieHook : Role::kIo;
  if (self == deliveryThreadId_.load())
    return handOver_.deliveryServes() ? Role::kServingDelivery : Role::kCallback;
  return Role::kOther;
}

void Ivy::Impl::start(const char* busAddress) {
  // Refused before the lock: a stop() on another thread may hold it while it waits for the
  // hook to return.
  Role caller = role();
  if (caller == Role::kDieHook) return recordError("start() cannot be called from the die hook");
  if (mustNotWaitForCallbacks(caller))
    return recordError("start() cannot be called from an urgent callback");
  ivy::MutexLock lock(lifecycleMutex_);
  if (running_ && !stopRequested_) {
    recordError("start() called on a bus object that is already started; call stop() first");
    return;
  }
  if (ioThread_.joinable()) ioThread_.join();  // after a Die, or a stop() from the die hook
  // No I/O thread runs: this thread holds the sockets until it starts one.
  handOver_.assertHeldWhileNoRun();
  dieRequested_ = false;
  std::string error;
  BusAddress bus;
  if (!ivy::parseBusAddress(busAddress, bus, error)) return recordError(error);
  if (!socketLibrary_.ready())
    return recordError("cannot start the system's socket library: " + ivy::lastSocketError());
  if (!wakeUp_.open() || !ioDoorbell_.open())
    return recordError("cannot create the bus's wake-up descriptors: " + ivy::lastSocketError());
  // Reached only from the bus's own network (or 127.0.0.1 for a loopback bus).
  uint32_t listenIp = ivy::listenAddressFor(bus, ivy::localInterfaces());
  connectionLimit_ = ivy::connectionLimit(ivy::kMaxConnections);
  deferredHellos_.clear();
  helloInterval_ = ivy::kFirstHelloRepeat;
  nextHello_ = Clock::now() + helloInterval_;
  listenFd_ = ivy::openListener(listenIp, listenPort_, error);
  if (listenFd_ != ivy::kNoSocket) helloFd_ = ivy::openHelloSocket(bus, error);
  agentId_ = newAgentId(listenPort_);
  if (helloFd_ == ivy::kNoSocket ||
      !ivy::sendHello(bus, ivy::formatHello(listenPort_, agentId_, appName_), error)) {
    closeSockets();
    return recordError("cannot join the bus " + bus.toString() + ": " + error);
  }
  bus_ = bus;
  {
    ivy::MutexLock errorLock(errorMutex_);
    lastError_.clear();
  }
  stopRequested_ = false;
  handOver_.prepareRun();
  runGeneration_ = generation_.fetch_add(1) + 1;
  running_ = true;
  if (!deliveryThread_.joinable()) deliveryThread_ = std::thread(&Impl::deliveryLoop, this);
  ioThread_ = std::thread(&Impl::ioLoop, this);
  trace("joined %s, listening on port %d", bus.toString().c_str(), listenPort_);
}

void Ivy::Impl::closeSockets() {
  ivy::closeQuietly(helloFd_);
  ivy::closeQuietly(listenFd_);
  helloFd_ = listenFd_ = ivy::kNoSocket;
}

bool Ivy::Impl::stop() {
  Role caller = role();
  if (mustNotWaitForCallbacks(caller)) {
    // From an urgent callback or the die hook: the run ends at once, nothing of it begins
    // afterwards, but a message callback running now is not waited for (this thread serves
    // the sockets, or must return quickly). The next stop() from elsewhere waits for it.
    uint64_t ended = endGeneration();
    stopRequested_ = true;
    handOver_.requestEnd();
    return caller == Role::kServingDelivery || !callbackOfRunRunning(ended);
  }
  ivy::MutexLock lock(lifecycleMutex_);
  uint64_t ended = 0;
  if (running_) {
    running_ = false;
    // The events this start()'s I/O thread makes until it is joined carry runGeneration_, which
    // no longer matches: none of them reaches a callback.
    ended = endGeneration();
    stopRequested_ = true;
    handOver_.requestEnd();
    ioThread_.join();
  } else if (ioThread_.joinable()) {
    ioThread_.join();  // ended by a stop() from a callback or the die hook, or by a Die
  }
  // A callback of this start() (or of one ended from a callback) that is running now is waited
  // for, unless this is it.
  ended = std::max(ended, generation_.load() - 1);
  if (caller == Role::kCallback) return true;
  ivy::MutexLock delivering(deliveringMutex_);
  delivering.wait(deliveringDone_, [&]() REQUIRES(deliveringMutex_) {
    return deliveringGeneration_ == 0 || deliveringGeneration_ > ended;
  });
  return true;
}

bool Ivy::Impl::callbackOfRunRunning(uint64_t ended) {
  ivy::MutexLock delivering(deliveringMutex_);
  return deliveringGeneration_ != 0 && deliveringGeneration_ <= ended;
}

uint64_t Ivy::Impl::endGeneration() {
  // Under the bindings' lock, so that no message of the ended run is numbered after the count
  // is passed over: what was received and not begun can no longer be delivered.
  ivy::MutexLock lock(bindingsMutex_);
  for (auto& [id, binding] : bindings_)
    binding.counts->started = std::max(binding.counts->started, binding.counts->received);
  ivy::MutexLock delivering(deliveringMutex_);
  return generation_.fetch_add(1);
}

bool Ivy::Impl::shutdown() {
  if (mustNotWaitForCallbacks(role())) return false;
  stop();
  ivy::MutexLock lock(lifecycleMutex_);
  if (ioThread_.joinable()) ioThread_.join();
  queue_.close();
  if (!deliveryThread_.joinable()) return true;
  if (std::this_thread::get_id() == deliveryThreadId_.load()) {
    deliveryThread_.detach();
    return false;
  }
  deliveryThread_.join();
  return true;
}
