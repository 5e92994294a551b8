// A stream cut into chunks whose sizes the input picks: frames never hold more than was fed.
#include <vesk/core/MuxProtocol.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  vesk::MuxFrameDecoder decoder;
  std::uint64_t fed = 0, taken = 0;
  for (std::size_t start = 1; start < size; start += step) {
    const std::size_t n = std::min(step, size - start);
    fed += n;
    for (const auto& frame : decoder.feed({data + start, n})) taken += 5 + frame.payload.size();
    if (taken > fed) __builtin_trap();
  }
  return 0;
}
