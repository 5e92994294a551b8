// Terminal output in chunks cut by the first input byte: within one window, the cuts never
// change which agents are found, and no agent is reported twice.
#include <vesk/core/AgentSignature.hpp>

#include <algorithm>
#include <span>
#include <vector>

using Detector = vesk::AgentDetector;

static std::vector<Detector::Kind> drain(Detector& detector, std::vector<Detector::Kind> found) {
  while (auto kind = detector.feed({})) found.push_back(*kind);
  std::sort(found.begin(), found.end());
  if (std::adjacent_find(found.begin(), found.end()) != found.end()) __builtin_trap();
  return found;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  unsigned cuts = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  Detector whole, chunked;
  std::vector<Detector::Kind> expected, got;
  if (auto kind = whole.feed(stream)) expected.push_back(*kind);
  for (std::size_t at = 0; at < stream.size();) {
    cuts = cuts * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>((cuts >> 16) % 40, stream.size() - at);
    if (auto kind = chunked.feed(stream.subspan(at, n))) got.push_back(*kind);
    at += n;
  }
  if (stream.size() <= Detector::window && drain(whole, expected) != drain(chunked, got)) {
    __builtin_trap();
  }
  return 0;
}
