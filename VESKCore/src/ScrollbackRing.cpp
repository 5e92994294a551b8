/*
 * Keeps the last bytes of an output stream in a buffer of fixed capacity and hands them back by
 * stream offset. `base_` is the offset of the oldest byte kept and grows as bytes are dropped.
 * `start_` is that byte's index in `storage_`, and stays 0 until the buffer is full.
 */
#include <vesk/core/ScrollbackRing.hpp>

#include <algorithm>
#include <cstring>

namespace vesk {

ScrollbackRing::ScrollbackRing(std::int64_t capacity)
    : capacity_(std::max<std::int64_t>(capacity, 0)) {}

void ScrollbackRing::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const auto cap = static_cast<std::size_t>(capacity_);
  if (bytes.size() >= cap) {
    // Only the last `cap` bytes survive; the rest, and everything kept, is dropped.
    base_ += size_ + (bytes.size() - cap);
    storage_.assign(bytes.end() - static_cast<std::ptrdiff_t>(cap), bytes.end());
    start_ = 0;
    size_ = cap;
    return;
  }
  if (storage_.size() < cap) {
    // Still filling: plain appends, with growth bounded by the capacity.
    const auto fill = std::min(bytes.size(), cap - storage_.size());
    const auto wanted = storage_.size() + fill;
    if (wanted > storage_.capacity()) {
      storage_.reserve(std::min(cap, std::max(wanted, 2 * storage_.capacity())));
    }
    storage_.insert(storage_.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(fill));
    size_ = storage_.size();
    bytes = bytes.subspan(fill);
    if (bytes.empty()) return;
  }
  // Full circle: the new bytes overwrite the oldest ones, in at most two pieces.
  const auto room = cap - start_;
  // With capacity 8 and `start_` 6, five new bytes fill indexes 6 and 7, then 0 to 2; `start_`
  // becomes 3 and `base_` grows by 5.
  if (bytes.size() < room) {
    std::memcpy(storage_.data() + start_, bytes.data(), bytes.size());
    start_ += bytes.size();
  } else {
    std::memcpy(storage_.data() + start_, bytes.data(), room);
    std::memcpy(storage_.data(), bytes.data() + room, bytes.size() - room);
    start_ = bytes.size() - room;
  }
  base_ += bytes.size();
}

// `from` must lie between `base_` and `base_` plus `size_`, or the unsigned subtractions wrap
// around.
Bytes ScrollbackRing::copyFrom(std::uint64_t from) const {
  const auto skip = static_cast<std::size_t>(from - base_);
  const auto count = static_cast<std::size_t>(size_) - skip;
  Bytes out(count);
  // Must come before the modulo below, as an empty ring has a `cap` of 0.
  if (count == 0) return out;
  const auto cap = storage_.size();
  const auto begin = (start_ + skip) % cap;
  const auto first = std::min(count, cap - begin);
  std::memcpy(out.data(), storage_.data() + begin, first);
  std::memcpy(out.data() + first, storage_.data(), count - first);
  return out;
}

ScrollbackRing::Replay ScrollbackRing::replay(std::uint64_t offset) const {
  // The bytes asked for are partly gone, so the caller gets everything kept along with its new
  // starting offset.
  if (offset < base_) return Replay::resync(base_, copyFrom(base_));
  if (offset >= head()) return Replay::delta({});
  return Replay::delta(copyFrom(offset));
}

// Compares content in stream order, so rings whose `start_` differs can still be equal.
bool ScrollbackRing::operator==(const ScrollbackRing& other) const {
  return capacity_ == other.capacity_ && base_ == other.base_ && size_ == other.size_ &&
         copyFrom(base_) == other.copyFrom(other.base_);
}

}  // namespace vesk
