// Appends and replays driven by the input, checked against a byte vector trimmed from the
// front. Input: capacity byte (minus 8, so some are negative), then records of
// {length, probe, bytes...}.
#include <vesk/core/ScrollbackRing.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Replay = vesk::ScrollbackRing::Replay;
  if (size < 1) return 0;
  vesk::ScrollbackRing ring(static_cast<std::int64_t>(data[0]) - 8);
  const std::size_t capacity = data[0] < 8 ? 0 : data[0] - 8u;
  vesk::Bytes kept;
  std::uint64_t base = 0;
  for (std::size_t i = 1; i + 2 <= size;) {
    const std::size_t length = std::min<std::size_t>(data[i] % 64, size - i - 2);
    const std::uint8_t probe = data[i + 1];
    const std::span<const std::uint8_t> chunk(data + i + 2, length);
    i += 2 + length;
    ring.append(chunk);
    kept.insert(kept.end(), chunk.begin(), chunk.end());
    if (kept.size() > capacity) {
      base += kept.size() - capacity;
      kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(capacity));
    }
    // Offsets around the kept range, below base included when there is one.
    const std::uint64_t offset = base + probe % (kept.size() + 3) - (base > 0 ? probe & 1 : 0);
    const auto head = base + kept.size();
    const auto expected =
        offset < base ? Replay::resync(base, kept)
        : offset >= head
            ? Replay::delta({})
            : Replay::delta(vesk::Bytes(kept.begin() + static_cast<std::ptrdiff_t>(offset - base),
                                        kept.end()));
    if (ring.replay(offset) != expected || ring.base() != base || ring.head() != head) {
      __builtin_trap();
    }
  }
  return 0;
}
