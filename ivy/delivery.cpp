// The delivery thread: takes the I/O thread's events from the queue and runs the program's
// callbacks, one at a time, in arrival order, each without any library lock held.
//
// Thread ownership: this thread alone runs message, connection and direct-message callbacks.
// deliveringGeneration_ (under deliveringMutex_) tells stop() which start()'s event is being
// handed over, so stop() can wait for it; the binding's callback pointer is looked up under
// bindingsMutex_ and the direct hook copied under hooksMutex_, then called with no lock held.
#include <algorithm>

#include "bus.h"
#include "socket_io.h"

using ivy::DeliveryEvent;

void Ivy::Impl::deliveryLoop() {
  deliveryThreadId_ = std::this_thread::get_id();
  std::vector<DeliveryEvent> batch;
  while (queue_.take(batch)) {
    for (DeliveryEvent& event : batch) {
      IvyMessageCallback* callback = nullptr;
      if (beginDelivery(event, callback)) {
        deliver(event, callback);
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

bool Ivy::Impl::beginDelivery(const DeliveryEvent& event, IvyMessageCallback*& callback) {
  if (event.kind != DeliveryEvent::Kind::kMessage) {
    ivy::MutexLock delivering(deliveringMutex_);
    if (event.generation != generation_.load(std::memory_order_relaxed)) return false;
    deliveringGeneration_ = event.generation;
    return true;
  }
  // A message: its binding is marked as running before the bindings' lock is let go, so that
  // an UnbindMsg() that takes that lock next knows to wait for this call.
  // It also stops counting as queued, so that a DropQueuedMsgs() that takes that lock next
  // leaves it alone.
  ivy::MutexLock lock(bindingsMutex_);
  auto found = bindings_.find(event.id);
  if (found == bindings_.end()) return false;  // not, or no longer, bound
  ivy::MsgCounts& counts = *found->second.counts;
  counts.started = std::max(counts.started, event.number);
  if (event.number != 0 && event.number <= counts.droppedThrough) return false;
  ivy::MutexLock delivering(deliveringMutex_);
  if (event.generation != generation_.load(std::memory_order_relaxed)) return false;
  deliveringGeneration_ = event.generation;
  deliveringBinding_ = event.id;
  callback = found->second.callback;
  return true;
}

void Ivy::Impl::deliver(DeliveryEvent& event, IvyMessageCallback* callback) {
  switch (event.kind) {
    case DeliveryEvent::Kind::kConnected:
      if (appCallback_) appCallback_->OnApplicationConnected(event.peer.get());
      break;
    case DeliveryEvent::Kind::kDisconnected:
      if (appCallback_) appCallback_->OnApplicationDisconnected(event.peer.get());
      break;
    case DeliveryEvent::Kind::kMessage: {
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
