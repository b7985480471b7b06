// The hand-over of the sockets between the I/O thread and the delivery thread, driven through its
// events in an order that the two threads reach only by chance: a lost wake-up here leaves the
// sockets served by nobody while callbacks run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bus.h"

namespace ivy {
namespace {

using namespace std::chrono_literals;

// The I/O thread's alarm rings while the delivery thread holds the sockets for the writes a
// callback left (deliveryTakeFree): the I/O thread finds them held and sleeps on. Once they are
// given back free, it must take them within its lend time, not only when someone rings.
TEST(SocketsHandOver, TakenBackAfterAWriteThatOutlastedTheAlarm) {
  WakeUp pass;
  Doorbell bell;
  ASSERT_TRUE(pass.open());
  ASSERT_TRUE(bell.open());
  SocketsHandOver handOver(pass, bell, [] {});
  handOver.prepareRun();
  handOver.beginRun();
  EXPECT_FALSE(handOver.deliveryBorrow());  // asked while the I/O thread serves them
  handOver.ioPassEnded(false);              // lent: free, the alarm set for the lend's end
  ASSERT_TRUE(handOver.deliveryTakeFree());
  std::atomic<bool> taken{false};
  std::thread io([&]() NO_THREAD_SAFETY_ANALYSIS {
    handOver.ioTake();
    taken = true;
    handOver.endRun();
  });
  std::this_thread::sleep_for(50ms);  // the alarm has rung, the I/O thread sleeps on
  handOver.deliveryGiveBackFree();
  auto giveUp = Clock::now() + 2s;
  while (!taken && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(taken) << "the I/O thread slept on while nobody served the sockets";
  handOver.requestEnd();  // ends the wait either way
  io.join();
}

}  // namespace
}  // namespace ivy
