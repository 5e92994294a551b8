#pragma once

// Keystrokes typed while the connection is not usable, oldest first, bounded from the
// front: when more than `capacity` bytes are waiting, the oldest are lost first.

#include <vesk/protocol/Bytes.hpp>

#include <cstdint>
#include <deque>
#include <span>

namespace vesk {

class KeystrokeQueue {
 public:
  // A capacity below 0 acts as 0. Starts empty and not live.
  explicit KeystrokeQueue(std::int64_t capacity);

  std::int64_t capacity() const { return capacity_; }
  // True while keystrokes pass straight through.
  bool live() const { return live_; }
  std::int64_t pendingCount() const { return static_cast<std::int64_t>(buffer_.size()); }

  // Live: returns `keys` for the caller to send now and buffers nothing. Not live: buffers
  // them (trimming to capacity from the front) and returns nothing. Costs in proportion to
  // keys.size(), whatever is already buffered.
  Bytes offer(std::span<const std::uint8_t> keys);

  // Becomes live and hands out the whole buffer, leaving it empty.
  Bytes drain();
  // Hands out the whole buffer, leaving it empty; live is unchanged.
  Bytes drainBuffered();
  void setLive(bool live) { live_ = live; }
  // Puts `keys` in front of the buffered bytes, then trims to capacity from the front, so
  // the put-back bytes are the first to go.
  void requeueFront(std::span<const std::uint8_t> keys);
  bool operator==(const KeystrokeQueue&) const = default;

 private:
  void append(std::span<const std::uint8_t> keys);

  std::deque<std::uint8_t> buffer_;
  bool live_ = false;
  std::int64_t capacity_;
};

}  // namespace vesk
