// The delivery thread: takes the I/O thread's events from the queue and runs the program's
// callbacks, one at a time, in arrival order, each without any library lock held.
//
// Thread ownership: this thread alone runs message, connection and direct-message callbacks.
// deliveringGeneration_ (under deliveringMutex_) tells stop() which start()'s event is being
// handed over, so stop() can wait for it; the binding's callback pointer is looked up under
// bindingsMutex_ and the direct hook copied under hooksMutex_, then called with no lock held.
#include "bus.h"
#include "socket_io.h"

using ivy::DeliveryEvent;

void Ivy::Impl::deliveryLoop() {
  deliveryThreadId_ = std::this_thread::get_id();
  std::vector<DeliveryEvent> batch;
  while (queue_.take(batch)) {
    for (DeliveryEvent& event : batch) {
      bool current;
      {
        ivy::MutexLock delivering(deliveringMutex_);
        current = event.generation == generation_.load(std::memory_order_relaxed);
        if (current) deliveringGeneration_ = event.generation;
      }
      if (!current) passOver(event);
      if (current) {
        deliver(event);
        {
          ivy::MutexLock delivering(deliveringMutex_);
          deliveringGeneration_ = 0;
          deliveringBinding_ = -1;
        }
        deliveringDone_.notify_all();
      }
      if (queue_.release(event)) ivy::signalWakeup(wakeFd_);
    }
  }
  deliveryThreadId_ = std::thread::id();  // as the I/O thread's: ids are reused
}

void Ivy::Impl::deliver(DeliveryEvent& event) {
  switch (event.kind) {
    case DeliveryEvent::Kind::kConnected:
      if (appCallback_) appCallback_->OnApplicationConnected(event.peer.get());
      break;
    case DeliveryEvent::Kind::kDisconnected:
      if (appCallback_) appCallback_->OnApplicationDisconnected(event.peer.get());
      break;
    case DeliveryEvent::Kind::kMessage: {
      IvyMessageCallback* callback = claimBinding(event);
      if (callback == nullptr) break;  // not, or no longer, bound, or dropped
      ivy::FieldList fields(event.body);
      deliveringNumber_.store(event.number, std::memory_order_relaxed);
      callback->OnMessage(event.peer.get(), fields.count(), fields.values());
      deliveringNumber_.store(0, std::memory_order_relaxed);
      break;
    }
    case DeliveryEvent::Kind::kDirect: {
      std::function<void(IvyPeer*, int, const char*)> hook;
      {
        ivy::MutexLock lock(hooksMutex_);
        hook = directHook_;
      }
      if (hook) hook(event.peer.get(), event.id, event.body.c_str());
      break;
    }
  }
}

IvyMessageCallback* Ivy::Impl::claimBinding(const DeliveryEvent& event) {
  // Marked as running before the binding's lock is let go, so that an UnbindMsg() that takes it
  // next knows to wait for this call, and a DropQueuedMsgs() that takes it next no longer counts
  // this message as waiting.
  ivy::MutexLock lock(bindingsMutex_);
  auto found = bindings_.find(event.id);
  if (found == bindings_.end()) return nullptr;
  ivy::Binding& b = found->second;
  b.started = std::max(b.started, event.number);
  if (event.number != 0 && event.number <= b.droppedThrough) return nullptr;
  ivy::MutexLock delivering(deliveringMutex_);
  deliveringBinding_ = event.id;
  return b.callback;
}

void Ivy::Impl::passOver(const DeliveryEvent& event) {
  if (event.kind != DeliveryEvent::Kind::kMessage) return;
  ivy::MutexLock lock(bindingsMutex_);
  auto found = bindings_.find(event.id);
  if (found != bindings_.end())
    found->second.started = std::max(found->second.started, event.number);
}
