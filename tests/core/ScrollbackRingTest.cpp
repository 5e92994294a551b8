/*
 * Checks a byte ring that numbers appended bytes with absolute offsets, so a reader can ask for
 * what follows the offset it has reached. An offset still covered by the ring gets a delta; one
 * older than the oldest kept byte gets a resync holding all that is left. Hand-written tables fix
 * the edge cases, then random appends and replays are compared with a simple vector-based model.
 */
#include "support/SessionSupport.hpp"
#include <vesk/core/ScrollbackRing.hpp>

#include <gtest/gtest.h>

#include <random>

namespace vesk {
namespace {

using Replay = ScrollbackRing::Replay;

Bytes seq(std::initializer_list<int> values) {
  Bytes out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(ScrollbackRing, SmallRing) {
  ScrollbackRing ring(4);
  EXPECT_EQ(ring.replay(0), Replay::delta({}));
  ring.append(seq({1, 2, 3}));
  ring.append(seq({4, 5, 6}));
  // Six bytes went into four places, so 1 and 2 are gone: the oldest kept byte has offset 2 and
  // the next one will get 6.
  EXPECT_EQ(ring.base(), 2u);
  EXPECT_EQ(ring.head(), 6u);
  struct Row {
    std::uint64_t offset;
    Replay replay;
  };
  const Row rows[] = {
      {4, Replay::delta(seq({5, 6}))},
      {2, Replay::delta(seq({3, 4, 5, 6}))},
      {5, Replay::delta(seq({6}))},
      {1, Replay::resync(2, seq({3, 4, 5, 6}))},
      {0, Replay::resync(2, seq({3, 4, 5, 6}))},
      {6, Replay::delta({})},
      {9, Replay::delta({})},
      {~std::uint64_t{0}, Replay::delta({})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.offset);
    EXPECT_EQ(ring.replay(row.offset), row.replay);
  }

  const auto before = ring;
  ring.append({});
  EXPECT_EQ(ring, before);

  // More than the capacity at once: only the last `capacity` bytes stay.
  ring.append(seq({7, 8, 9, 10, 11, 12}));
  // Twelve bytes in total less the four kept gives a base of 8.
  EXPECT_EQ(ring.base(), 8u);
  EXPECT_EQ(ring.head(), 12u);
  EXPECT_EQ(ring.replay(0), Replay::resync(8, seq({9, 10, 11, 12})));
}

// A negative capacity is clamped to zero. Offsets still advance, so a reader at 0 is told to
// resync to 3 with no bytes.
TEST(ScrollbackRing, NoCapacityKeepsNothingButCounts) {
  for (const std::int64_t capacity : {0, -1, -1000}) {
    SCOPED_TRACE(capacity);
    ScrollbackRing ring(capacity);
    EXPECT_EQ(ring.capacity(), 0);
    ring.append(seq({1, 2, 3}));
    EXPECT_EQ(ring.base(), 3u);
    EXPECT_EQ(ring.head(), 3u);
    EXPECT_EQ(ring.replay(0), Replay::resync(3, {}));
    EXPECT_EQ(ring.replay(3), Replay::delta({}));
  }
}

// The plain form: a byte vector trimmed from the front.
struct Reference {
  std::size_t capacity;
  Bytes buffer;
  std::uint64_t base = 0;

  void append(std::span<const std::uint8_t> bytes) {
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    if (buffer.size() > capacity) {
      const auto excess = buffer.size() - capacity;
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(excess));
      base += excess;
    }
  }
  Replay replay(std::uint64_t offset) const {
    // This test comes first because offset - base below is unsigned and would wrap for an older
    // offset.
    if (offset < base) return Replay::resync(base, buffer);
    if (offset >= base + buffer.size()) return Replay::delta({});
    return Replay::delta(
        Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(offset - base), buffer.end()));
  }
};

TEST(ScrollbackRing, MatchesAPlainReference) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 random(5);
  for (const std::size_t capacity : {1u, 2u, 7u, 64u, 1000u}) {
    SCOPED_TRACE(capacity);
    ScrollbackRing ring(static_cast<std::int64_t>(capacity));
    Reference reference{capacity, {}};
    std::uint8_t next = 0;
    for (int step = 0; step < 3000; ++step) {
      // Mostly chunks below the capacity, sometimes beyond it, sometimes empty.
      const auto size =
          random() % 8 == 0 ? random() % (3 * capacity + 2) : random() % (capacity / 3 + 2);
      Bytes chunk(size);
      for (auto& b : chunk) b = next++;
      ring.append(chunk);
      reference.append(chunk);
      ASSERT_EQ(ring.base(), reference.base);
      ASSERT_EQ(ring.head(), reference.base + reference.buffer.size());
      for (int probe = 0; probe < 3; ++probe) {
        // Offsets run up to head + 2, so probes can also land at and beyond the end.
        const auto offset = random() % (ring.head() + 3);
        ASSERT_EQ(ring.replay(offset), reference.replay(offset)) << "offset " << offset;
      }
    }
  }
}

TEST(ScrollbackRing, EqualityIsByContentNotLayout) {
  ScrollbackRing wrapped(4);
  wrapped.append(seq({0, 1, 2}));
  wrapped.append(seq({3, 4, 5}));  // wraps inside its storage
  ScrollbackRing straight(4);
  // The two 9s are pushed out, leaving bytes 2 to 5 and base 2, the same as the wrapped ring.
  straight.append(seq({9, 9, 2, 3, 4, 5}));
  EXPECT_EQ(wrapped, straight);
  straight.append(seq({6}));
  EXPECT_NE(wrapped, straight);
  // Capacity takes part in equality even when both rings are empty.
  EXPECT_NE(ScrollbackRing(4), ScrollbackRing(5));
}

}  // namespace
}  // namespace vesk
