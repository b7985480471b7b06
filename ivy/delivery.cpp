// The delivery thread: runs the program's callbacks, one at a time, in arrival order, each
// without any library lock held. Between callbacks it serves the sockets itself (a pass of the
// poll loop, borrowed from the I/O thread), so that the thread a message wakes is the one that
// runs its callback: no second thread has to be woken, which under load costs a time slice.
// While it runs callbacks, what the I/O thread reads meanwhile waits in the queue, delivered
// after them, in order.
//
// Thread ownership: this thread alone runs message, connection and direct-message callbacks.
// It touches the I/O thread's state only while it holds the sockets (handOver_).
// deliveringGeneration_ (under deliveringMutex_) tells stop() which start()'s event is being
// handed over, so stop() can wait for it; the binding's callback pointer is looked up under
// bindingsMutex_ and the direct hook copied under hooksMutex_, then called with no lock held.
#include <algorithm>

#include "bus.h"
#include "socket_io.h"

using ivy::DeliveryEvent;

void Ivy::Impl::deliveryLoop() {
  deliveryThreadId_ = std::this_thread::get_id();
  ivy::nameThisThread("ivy-delivery");
  std::vector<DeliveryEvent> batch;
  for (;;) {
    if (handOver_.deliveryBorrow()) {
      serveWhileIdle(batch);
      deliverAll(batch, false);
      continue;
    }
    if (!queue_.take(batch)) break;
    // Messages come through the queue: the I/O thread reads while this one delivers, as long as
    // they keep coming. The sockets are asked back once the queue has stayed empty a moment.
    do {
      deliverAll(batch, true);
    } while (queue_.takeSoon(batch));
  }
  deliveryThreadId_ = std::thread::id();  // as the I/O thread's: ids are reused
}

void Ivy::Impl::serveWhileIdle(std::vector<DeliveryEvent>& batch) {
  batch.clear();
  // What the I/O thread queued before it lent them comes first, in order: the sockets go back
  // and this thread takes the queue's events.
  if (queue_.hasEvents()) return handOver_.deliveryReturn(false);
  bool failed = false;
  while (!stopRequested_.load()) {
    if (!servePass(true)) {
      failed = true;
      break;
    }
    if (!pending_.empty() || dieRequested_) break;
  }
  batch.swap(pending_);
  // What senders left in outboxes during the last pass goes out before nobody serves them.
  writeWaiting();
  if (failed) handOver_.requestEnd();
  // A burst: the I/O thread reads on while these are delivered, as it would during a long call.
  handOver_.deliveryReturn(failed || dieRequested_ || batch.size() >= kBurstEvents);
}

void Ivy::Impl::flushGathered() {
  gatheredInCallback_ = false;
  // Held by the I/O thread, they are written by it (the send rang its pass); free, they are
  // taken for as long as the writes take, and left free as they were.
  if (!handOver_.deliveryTakeFree()) return;
  writeWaiting();
  handOver_.deliveryGiveBackFree();
}

void Ivy::Impl::writeWaiting() {
  for (const ConnectionPtr& c : ownConnections())
    if (c->wantsWrite.load(std::memory_order_acquire) &&
        c->stage != PeerConnection::Stage::kConnecting &&
        c->stage != PeerConnection::Stage::kClosed)
      onWritable(*c);
}

void Ivy::Impl::deliverAll(std::vector<DeliveryEvent>& batch, bool queued) {
  for (DeliveryEvent& event : batch) {
    IvyMessageCallback* callback = nullptr;
    if (beginDelivery(event, callback)) {
      deliver(event, callback);
      if (gatheredInCallback_) flushGathered();
      {
        ivy::MutexLock delivering(deliveringMutex_);
        deliveringGeneration_ = 0;
        deliveringBinding_ = -1;
      }
      deliveringDone_.notify_all();
    }
    if (!queued)
      ivy::DeliveryQueue::uncharge(event);
    else if (queue_.release(event))
      wakeUp_.ring();
  }
  batch.clear();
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
