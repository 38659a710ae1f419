/*
 * Checks a channel without a buffer, where a send completes only when another thread receives the
 * value, and where closing releases waiting threads.
 */
#include "common/rendezvous.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(Rendezvous, SendWaitsUntilTheValueIsTaken) {
  Rendezvous<int> queue;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(queue.Send(7));
    sent = true;
  });
  // Gives the sender time to reach Send. On a slow machine the check below only proves less; it
  // cannot fail wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "an unbuffered send must not complete before a receive";
  auto value = queue.Receive();
  // The flag is set after Send returns, so it may be read as true only once the thread has ended.
  sender.join();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
  EXPECT_TRUE(sent.load());
}

TEST(Rendezvous, ManySendersDeliverEveryValueOnce) {
  Rendezvous<int> queue;
  constexpr int kSenders = 4, kEach = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i)
        queue.Send(s * kEach + i);
    });
  }
  std::vector<int> seen(kSenders * kEach, 0);
  // Values are unique, such as 2 * 500 + 3 = 1003 for sender 2, and serve as indexes. Nothing
  // closes the queue here, so each receive holds a value.
  for (int i = 0; i < kSenders * kEach; ++i)
    ++seen[*queue.Receive()];
  for (auto& t : senders)
    t.join();
  for (int count : seen)
    EXPECT_EQ(count, 1);
}

TEST(Rendezvous, CloseReleasesWaitersOnBothSides) {
  Rendezvous<int> queue;
  std::thread receiver([&] { EXPECT_FALSE(queue.Receive().has_value()); });
  std::this_thread::sleep_for(20ms);
  queue.Close();
  receiver.join();
  EXPECT_FALSE(queue.Send(1));
  EXPECT_FALSE(queue.ReceiveFor(1ms).has_value());
}

TEST(Rendezvous, ReceiveForTimesOutWithoutASender) {
  Rendezvous<int> queue;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.ReceiveFor(30ms).has_value());
  // Only the lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace quorvel
