// Any bytes: decode never crashes, and a record it accepts encodes back to the same bytes.
#include <vesk/core/FrameCodec.hpp>

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto frame = vesk::FrameCodec::decode(input);
  if (!frame) return 0;
  const auto again = vesk::FrameCodec::encode(*frame);
  if (!again || !std::ranges::equal(*again, input)) __builtin_trap();
  return 0;
}
