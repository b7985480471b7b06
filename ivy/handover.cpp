// The hand-over of the sockets between the I/O thread and the delivery thread: the state machine
// whose transitions bus.h lists. Each function is one event; the mutex is held only to move the
// state, never while a thread sleeps or a pass runs.
#include "bus.h"

namespace ivy {

void SocketsHandOver::prepareRun() {
  MutexLock lock(mutex_);
  deliveryAsked_ = false;
  ending_ = false;
  takeNow_.store(false, std::memory_order_relaxed);
}

void SocketsHandOver::beginRun() {
  MutexLock lock(mutex_);
  enterLocked(State::kIoServes);
}

bool SocketsHandOver::ioTake() NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    {
      MutexLock lock(mutex_);
      switch (stateLocked_) {
        case State::kOver:
        case State::kIoServes:
          return !ending_;
        case State::kFree:
          if (ending_ || takeNow_.exchange(false, std::memory_order_acq_rel) ||
              Clock::now() >= freeSince_ + kLendTime) {
            enterLocked(State::kIoServes);
            return !ending_;
          }
          // Woken by the alarm of an earlier free: it is set for this one's end.
          setAlarmLocked(freeSince_ + kLendTime);
          break;
        case State::kDeliveryServes:
          // Its return rings the doorbell when it must be taken at once, or sets the alarm.
          break;
      }
    }
    ioDoorbell_.sleep();
  }
}

void SocketsHandOver::ioPassEnded(bool eventsQueued) NO_THREAD_SAFETY_ANALYSIS {
  {
    MutexLock lock(mutex_);
    if (!deliveryAsked_ || ending_) return;
    deliveryAsked_ = false;
    // With events queued the delivery thread runs them first, then asks again.
    if (eventsQueued) return;
    freeSince_ = Clock::now();
    setAlarmLocked(freeSince_ + kLendTime);
    enterLocked(State::kFree);
  }
  nudgeDelivery_();
}

void SocketsHandOver::endRun() NO_THREAD_SAFETY_ANALYSIS {
  MutexLock lock(mutex_);
  deliveryAsked_ = false;
  enterLocked(State::kOver);
}

bool SocketsHandOver::deliveryBorrow() NO_THREAD_SAFETY_ANALYSIS {
  bool ask = false;
  {
    MutexLock lock(mutex_);
    if (ending_ || stateLocked_ == State::kOver) return false;
    if (stateLocked_ == State::kFree) {
      enterLocked(State::kDeliveryServes);
      takeNow_.store(false, std::memory_order_relaxed);  // its passes write what waits
      return true;
    }
    ask = !deliveryAsked_;
    deliveryAsked_ = true;
  }
  if (ask) passWakeUp_.ring();
  return false;
}

bool SocketsHandOver::deliveryTakeFree() NO_THREAD_SAFETY_ANALYSIS {
  MutexLock lock(mutex_);
  if (stateLocked_ != State::kFree) return false;
  enterLocked(State::kDeliveryServes);
  return true;
}

void SocketsHandOver::deliveryGiveBackFree() NO_THREAD_SAFETY_ANALYSIS {
  bool atOnce;
  {
    MutexLock lock(mutex_);
    enterLocked(State::kFree);
    atOnce = ending_ || takeNow_.load(std::memory_order_relaxed);
    // The alarm of this free may have rung while they were held, the I/O thread then sleeping
    // on without one: it is set again (at once when the free's end is past; left alone while
    // still pending).
    if (!atOnce) setAlarmLocked(freeSince_ + kLendTime);
  }
  if (atOnce) ioDoorbell_.ring();
}

void SocketsHandOver::deliveryReturn(bool atOnce) NO_THREAD_SAFETY_ANALYSIS {
  {
    MutexLock lock(mutex_);
    atOnce = atOnce || ending_;
    freeSince_ = Clock::now();
    if (atOnce)
      takeNow_.store(true, std::memory_order_release);
    else
      setAlarmLocked(freeSince_ + kLendTime);
    enterLocked(State::kFree);
  }
  if (atOnce) ioDoorbell_.ring();
}

void SocketsHandOver::askIoNow() {
  // Lock-free: senders call it under connection locks. Only while nobody serves them: a holder
  // has its pass's wait ended by the caller, and flushes before it gives them back.
  if (state_.load(std::memory_order_seq_cst) != State::kFree) return;
  takeNow_.store(true, std::memory_order_seq_cst);
  ioDoorbell_.ring();
}

void SocketsHandOver::requestEnd() {
  {
    MutexLock lock(mutex_);
    ending_ = true;
  }
  passWakeUp_.ring();  // whoever serves them leaves its pass
  ioDoorbell_.ring();  // the I/O thread, if it does not
}

void SocketsHandOver::setAlarmLocked(Clock::time_point due) {
  if (alarmDue_ <= due && alarmDue_ > Clock::now()) return;
  ioDoorbell_.setAlarm(due);
  alarmDue_ = due;
}

}  // namespace ivy
