#include <vesk/core/KeystrokeQueue.hpp>

#include <algorithm>

namespace vesk {

KeystrokeQueue::KeystrokeQueue(std::int64_t capacity)
    : capacity_(std::max<std::int64_t>(capacity, 0)) {}

Bytes KeystrokeQueue::offer(std::span<const std::uint8_t> keys) {
  if (live_) return Bytes(keys.begin(), keys.end());
  append(keys);
  return {};
}

void KeystrokeQueue::append(std::span<const std::uint8_t> keys) {
  const auto cap = static_cast<std::uint64_t>(capacity_);
  // Only the last `cap` bytes of `keys` can survive the trim; never copy more.
  if (keys.size() >= cap) {
    buffer_.assign(keys.end() - static_cast<std::ptrdiff_t>(cap), keys.end());
    return;
  }
  const auto total = buffer_.size() + keys.size();
  if (total > cap)
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total - cap));
  buffer_.insert(buffer_.end(), keys.begin(), keys.end());
}

void KeystrokeQueue::requeueFront(std::span<const std::uint8_t> keys) {
  const auto cap = static_cast<std::uint64_t>(capacity_);
  const auto total = buffer_.size() + keys.size();
  // The buffer already fits, so whatever has to go comes out of `keys` alone.
  const auto excess = total > cap ? total - cap : 0;
  keys = keys.subspan(std::min<std::size_t>(excess, keys.size()));
  buffer_.insert(buffer_.begin(), keys.begin(), keys.end());
}

Bytes KeystrokeQueue::drain() {
  live_ = true;
  return drainBuffered();
}

Bytes KeystrokeQueue::drainBuffered() {
  Bytes out(buffer_.begin(), buffer_.end());
  buffer_.clear();
  return out;
}

}  // namespace vesk
