#pragma once

// The most recent bytes of one terminal's output, up to a fixed capacity, addressed by
// absolute stream offset (the first byte ever appended has offset 0), so that a viewer who
// re-attaches needs to remember one number: the offset just past the last byte it showed.

#include <vesk/protocol/Bytes.hpp>

#include <cstdint>
#include <span>
#include <variant>

namespace vesk {

class ScrollbackRing {
 public:
  struct Replay {
    // Exactly the bytes the viewer is missing, possibly none.
    struct Delta {
      Bytes bytes;
      bool operator==(const Delta&) const = default;
    };
    // The viewer's position was dropped: all bytes still kept, starting at offset `base`.
    struct Resync {
      std::uint64_t base = 0;
      Bytes bytes;
      bool operator==(const Resync&) const = default;
    };

    std::variant<Delta, Resync> value;
    bool operator==(const Replay&) const = default;

    static Replay delta(Bytes bytes) { return {Delta{std::move(bytes)}}; }
    static Replay resync(std::uint64_t base, Bytes bytes) {
      return {Resync{base, std::move(bytes)}};
    }
  };

  // Empty, base 0. A capacity below 0 acts as 0 (nothing is kept; offsets still count).
  explicit ScrollbackRing(std::int64_t capacity);

  std::int64_t capacity() const { return capacity_; }
  // Stream offset of the oldest byte kept.
  std::uint64_t base() const { return base_; }
  // Stream offset the next appended byte gets: the number of bytes ever appended.
  std::uint64_t head() const { return base_ + size_; }

  // Keeps `bytes`, dropping the oldest kept bytes beyond capacity. Costs in proportion to
  // bytes.size(), never to the capacity. Storage grows with use up to the capacity.
  void append(std::span<const std::uint8_t> bytes);

  // Offset below base: resync with everything kept. At or beyond head: an empty delta.
  // Otherwise the delta from `offset` to head.
  Replay replay(std::uint64_t offset) const;

  // Equal when capacity, base and the kept bytes are equal.
  bool operator==(const ScrollbackRing& other) const;

 private:
  // The kept bytes from stream offset `from` (base <= from <= head) to head, in order.
  Bytes copyFrom(std::uint64_t from) const;

  std::int64_t capacity_;
  std::uint64_t base_ = 0;
  // Until storage_ reaches capacity the kept bytes are storage_ itself, oldest first.
  // From then on storage_ is a full circle and its oldest byte is at start_.
  Bytes storage_;
  std::size_t start_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace vesk
