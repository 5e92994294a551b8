/*
 * Checks a bounded buffer that holds keys until the queue goes live and then passes them straight
 * through. While not live, offer appends and returns nothing, requeueFront puts keys back ahead of
 * the buffered ones, and both trim bytes from the front. drain empties the buffer and makes the
 * queue live; drainBuffered empties it without going live.
 */
#include "support/SessionSupport.hpp"
#include <vesk/core/KeystrokeQueue.hpp>

#include <gtest/gtest.h>

#include <random>

namespace vesk {
namespace {

using test::bytesOf;
using test::textOf;

TEST(KeystrokeQueue, LiveQueuePassesKeysThrough) {
  KeystrokeQueue queue(4);
  EXPECT_FALSE(queue.live());
  EXPECT_TRUE(queue.offer(bytesOf("ab")).empty());
  EXPECT_EQ(queue.pendingCount(), 2);

  EXPECT_EQ(textOf(queue.drain()), "ab");
  EXPECT_TRUE(queue.live());
  EXPECT_EQ(queue.pendingCount(), 0);
  // The capacity of 4 bounds only what is buffered; a live queue returns all 16 bytes.
  EXPECT_EQ(textOf(queue.offer(bytesOf("longer than four"))), "longer than four");
  EXPECT_EQ(queue.pendingCount(), 0);

  queue.setLive(false);
  queue.offer(bytesOf("xy"));
  EXPECT_EQ(textOf(queue.drainBuffered()), "xy");
  EXPECT_FALSE(queue.live());
  EXPECT_TRUE(queue.drainBuffered().empty());
}

TEST(KeystrokeQueue, TrimsFromTheFront) {
  struct Row {
    const char* name;
    std::int64_t capacity;
    std::vector<std::string> offers;
    std::string requeued;  // put back at the front after the offers
    std::string kept;
  };
  // Trimming looks at the joined bytes: "abc" put back before "de" makes "abcde", and capacity 4
  // keeps "bcde".
  const Row rows[] = {
      {"within capacity", 4, {"ab", "cd"}, "", "abcd"},
      {"oldest dropped", 4, {"abc", "def"}, "", "cdef"},
      {"one offer beyond capacity", 4, {"abcdefg"}, "", "defg"},
      {"requeue drops the put-back bytes first", 4, {"de"}, "abc", "bcde"},
      {"requeue fits", 8, {"de"}, "abc", "abcde"},
      {"requeue onto a full buffer", 3, {"xyz"}, "abc", "xyz"},
      {"zero capacity", 0, {"abc"}, "d", ""},
      {"negative capacity acts as zero", -7, {"abc"}, "d", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeystrokeQueue queue(row.capacity);
    EXPECT_GE(queue.capacity(), 0);
    for (const auto& keys : row.offers) EXPECT_TRUE(queue.offer(bytesOf(keys)).empty());
    queue.requeueFront(bytesOf(row.requeued));
    EXPECT_EQ(queue.pendingCount(), std::ssize(row.kept));
    EXPECT_EQ(textOf(queue.drain()), row.kept);
  }
}

TEST(KeystrokeQueue, MatchesAPlainReference) {
  std::mt19937 random(6);
  for (const std::int64_t capacity : {0, 1, 7, 64}) {
    SCOPED_TRACE(capacity);
    KeystrokeQueue queue(capacity);
    std::string reference;
    // The model appends or prepends without limit and then cuts from the front, which must match
    // the queue after each step.
    const auto trim = [&] {
      if (std::ssize(reference) > capacity) reference.erase(0, reference.size() - capacity);
    };
    for (int step = 0; step < 2000; ++step) {
      std::string keys(random() % 20, 'a');
      for (auto& c : keys) c = static_cast<char>('a' + random() % 26);
      if (random() % 5 == 0) {
        queue.requeueFront(bytesOf(keys));
        reference = keys + reference;
      } else {
        queue.offer(bytesOf(keys));
        reference += keys;
      }
      trim();
      ASSERT_EQ(queue.pendingCount(), std::ssize(reference));
      if (random() % 50 == 0) {
        // drainBuffered, not drain: a live queue would pass later offers through and stop
        // buffering.
        ASSERT_EQ(textOf(queue.drainBuffered()), reference);
        reference.clear();
      }
    }
  }
}

}  // namespace
}  // namespace vesk
