// The bound on verifications in flight: slots are handed out in arrival
// order, and a stop frees every waiter.
#include "kel_quarn_pool/serve/verification_slots.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kel_quarn_pool::serve {
namespace {

void wait_until_waiting(const VerificationSlots& slots, std::size_t n) {
  while (slots.waiting() < n) std::this_thread::yield();
}

TEST(VerificationSlots, WaitersAreServedInArrivalOrder) {
  VerificationSlots slots(1);
  auto held = slots.acquire();
  ASSERT_TRUE(held);
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto lease = slots.acquire();
      std::lock_guard lock(order_mutex);
      order.push_back(lease ? i : -1);
    });
    wait_until_waiting(slots, static_cast<std::size_t>(i) + 1);  // in line before the next one starts
  }
  held = VerificationSlots::Lease();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(VerificationSlots, HoldsAtMostItsSlotsAndAStopReleasesTheWaiters) {
  VerificationSlots slots(2);
  auto a = slots.acquire();
  auto b = slots.acquire();
  ASSERT_TRUE(a && b);
  bool got = true;
  std::thread waiter([&] { got = static_cast<bool>(slots.acquire()); });
  wait_until_waiting(slots, 1);
  slots.stop();
  waiter.join();
  EXPECT_FALSE(got);
  EXPECT_FALSE(slots.acquire());
}

}  // namespace
}  // namespace kel_quarn_pool::serve
