// The public class: every call forwards to the bus object (bus.h), which is never freed while
// one of the library's threads may still run.
#include "ivy/Ivy.h"

#include <cstdarg>
#include <cstdio>

#include "bus.h"

using ivy::frame;
using ivy::MessageType;

Ivy::Ivy(const char* appName, const char* readyMessage, IvyApplicationCallback* callback, bool flag)
    : impl_(new Impl(appName, readyMessage, callback, flag)) {}

// Waits for a callback that runs now. Destroyed from a callback itself, the bus leaves its state
// to the delivery thread, which ends after that callback: it is never freed under it.
Ivy::~Ivy() {
  if (impl_->shutdown()) delete impl_;
}

void Ivy::start(const char* busAddress) { impl_->start(busAddress); }
bool Ivy::stop() { return impl_->stop(); }
int Ivy::BindMsg(const char* regexp, IvyMessageCallback* callback) {
  return impl_->bindMsg(regexp, callback);
}
bool Ivy::UnbindMsg(int id) { return impl_->unbindMsg(id); }
int Ivy::BindUrgentMsg(const char* regexp, IvyMessageCallback* callback) {
  return impl_->bindMsg(regexp, callback, true);
}
int Ivy::BindMsgNumberedWith(const char* regexp, IvyMessageCallback* callback, int id) {
  return impl_->bindMsg(regexp, callback, false, id);
}
Ivy::DroppedMsgs Ivy::DropQueuedMsgs(int id) { return impl_->dropQueued(id); }
uint64_t Ivy::QueuedMsgs(int id) const { return impl_->queuedCount(id); }
uint64_t Ivy::DeliveringMsgNumber() const { return impl_->deliveringNumber(); }

int Ivy::SendMsg(const char* format, ...) {
  if (format == nullptr) return 0;
  char small[512];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) return 0;
  if (static_cast<size_t>(length) < sizeof small) return impl_->sendText({small, size_t(length)});
  std::string text(static_cast<size_t>(length), '\0');
  va_start(args, format);
  vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return impl_->sendText(text);
}

int Ivy::SendDirectMsg(const char* peerName, int id, const char* text) {
  std::string_view body = text ? text : "";
  if (body.find('\n') != std::string_view::npos || body.size() > ivy::kMaxBodyBytes) return 0;
  return impl_->sendToNamed(peerName, frame(MessageType::kDirectMsg, id, body));
}

int Ivy::SendDieMsg(const char* peerName) {
  return impl_->sendToNamed(peerName, frame(MessageType::kDie, 0, {}));
}

int64_t Ivy::Ping(const char* peerName, int timeoutMs) { return impl_->ping(peerName, timeoutMs); }
std::vector<std::string> Ivy::peerNames() const { return impl_->peerNames(); }
std::vector<IvyPeerSubscriptions> Ivy::peerSubscriptions() const {
  return impl_->peerSubscriptions();
}
void Ivy::setDieHook(std::function<void()> hook) { impl_->setDieHook(std::move(hook)); }
void Ivy::setDirectMessageHook(std::function<void(IvyPeer*, int, const char*)> hook) {
  impl_->setDirectHook(std::move(hook));
}
std::string Ivy::lastError() const { return impl_->lastError(); }
