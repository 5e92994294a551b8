// A stream cut into chunks whose sizes the input picks: frames never hold more than was fed,
// and they are the frames of the same stream fed in one piece.
#include <vesk/core/MuxProtocol.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  vesk::MuxFrameDecoder decoder;
  std::vector<vesk::MuxFrameDecoder::Frame> frames;
  std::uint64_t fed = 0, taken = 0;
  for (std::size_t start = 1; start < size; start += step) {
    const std::size_t n = std::min(step, size - start);
    fed += n;
    for (auto& frame : decoder.feed({data + start, n})) {
      taken += 5 + frame.payload.size();
      frames.push_back(std::move(frame));
    }
    if (taken > fed) __builtin_trap();
  }
  if (vesk::MuxFrameDecoder().feed({data + 1, size - 1}) != frames) __builtin_trap();
  return 0;
}
