/*
 * Checks a queue with a single slot, and waitAny, which blocks on several queues and gives the
 * index of the one that had an item, or nothing at the deadline.
 */
#include "base/request_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace zorvin {
namespace {

using namespace std::chrono_literals;

TEST(RequestQueueTest, HoldsOneItemAndDropsTheRest) {
  RequestQueue queue;
  EXPECT_TRUE(queue.offer());
  EXPECT_FALSE(queue.offer());
  EXPECT_TRUE(queue.take());
  EXPECT_FALSE(queue.take());
}

TEST(RequestQueueTest, WaitAnyTakesThePendingOne) {
  RequestQueue stop, retry;
  retry.offer();
  EXPECT_EQ(waitAny({&stop, &retry}), 1u);
  // waitAny has already taken the item, so the slot is empty.
  EXPECT_FALSE(retry.take());
}

TEST(RequestQueueTest, WaitAnyWakesOnAnOfferFromAnotherThread) {
  RequestQueue stop, retry;
  std::thread producer([&] {
    std::this_thread::sleep_for(50ms);
    stop.offer();
  });
  // The deadline bounds the test if the offer wakes nobody.
  EXPECT_EQ(waitAny({&stop, &retry}, std::chrono::steady_clock::now() + 10s), 0u);
  producer.join();
}

TEST(RequestQueueTest, WaitAnyGivesNothingAtTheDeadline) {
  RequestQueue queue;
  EXPECT_EQ(waitAny({&queue}, std::chrono::steady_clock::now() + 20ms), std::nullopt);
}

}  // namespace
}  // namespace zorvin
