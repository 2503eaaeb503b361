/*
 * Checks a broadcast channel in which one sender gives each value to the receivers subscribed at
 * that moment, and each receiver reads at its own pace. A read returns a status beside the value.
 * A receiver that falls behind by more than the capacity first gets one Lagged result with the
 * number lost, then continues with the oldest value still held.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ov/core/sys/broadcast.hpp"

using namespace ov_core::sys;

TEST(Broadcast, EveryReceiverGetsEachValueInOrder) {
  BroadcastSender<int> tx(256);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(1), 2u);
  tx.send(2);
  for (auto* r : {&a, &b}) {
    EXPECT_EQ(r->recv().value, 1);
    EXPECT_EQ(r->recv().value, 2);
    EXPECT_EQ(r->try_recv().status, RecvStatus::Empty);
  }
}

TEST(Broadcast, ValuesSentBeforeSubscribingAreNotSeen) {
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(1), 0u);  // nobody listening: dropped
  auto r = tx.subscribe();
  EXPECT_EQ(r.try_recv().status, RecvStatus::Empty);
  tx.send(2);
  EXPECT_EQ(r.recv().value, 2);
}

TEST(Broadcast, SlowReceiverLearnsHowManyItLost) {
  BroadcastSender<int> tx(256);
  auto r = tx.subscribe();
  // 260 values go into room for 256, so 0 to 3 are pushed out: 4 are lost and the next one read is
  // 4.
  for (int i = 0; i < 260; ++i) tx.send(i);
  auto lag = r.recv();
  EXPECT_EQ(lag.status, RecvStatus::Lagged);
  EXPECT_EQ(lag.lagged, 4u);
  EXPECT_EQ(r.recv().value, 4);  // the oldest value still held
}

TEST(Broadcast, ClosedAfterSenderGoesButBufferedValuesFirst) {
  // The optional lets the test destroy the sender with reset() while the receiver lives on.
  std::optional<BroadcastSender<int>> tx(std::in_place, 8);
  auto r = tx->subscribe();
  tx->send(7);
  tx.reset();
  EXPECT_EQ(r.recv().value, 7);
  EXPECT_EQ(r.recv().status, RecvStatus::Closed);
}

TEST(Broadcast, BlockingReceiveWakesOnSendFromAnotherThread) {
  BroadcastSender<int> tx(8);
  auto r = tx.subscribe();
  // The pause gives recv() time to block before the value comes. The thread is declared last, so
  // it is joined before the channel it uses is destroyed.
  std::jthread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(42);
  });
  EXPECT_EQ(r.recv().value, 42);
  EXPECT_EQ(r.recv_for(std::chrono::milliseconds(5)).status, RecvStatus::Empty);
}

TEST(Broadcast, TwoReceiversLagAndCloseIndependently) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  auto fast = tx->subscribe();
  auto slow = tx->subscribe();
  for (int i = 0; i < 3; ++i) {
    tx->send(i);
    EXPECT_EQ(fast.recv().value, i);
  }
  // The slow receiver has read none of the 7 values and only 4 fit, so it lost 0 to 2. The fast
  // one had already read those.
  for (int i = 3; i < 7; ++i) tx->send(i);
  auto lag = slow.recv();
  EXPECT_EQ(lag.status, RecvStatus::Lagged);
  EXPECT_EQ(lag.lagged, 3u);
  EXPECT_EQ(fast.recv().value, 3);  // the fast one lost nothing
  tx.reset();
  for (int want : {3, 4, 5, 6}) EXPECT_EQ(slow.recv().value, want);
  EXPECT_EQ(slow.recv().status, RecvStatus::Closed);
  for (int want : {4, 5, 6}) EXPECT_EQ(fast.recv().value, want);
  EXPECT_EQ(fast.recv().status, RecvStatus::Closed);
}
