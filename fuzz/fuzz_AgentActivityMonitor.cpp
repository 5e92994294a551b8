// Terminal output in chunks cut by the first input byte: marker events never depend on the
// cuts, and no more than maxCarry bytes are ever held back.
#include <vesk/core/AgentActivityMonitor.hpp>

#include <algorithm>
#include <span>
#include <variant>
#include <vector>

using Monitor = vesk::AgentActivityMonitor;

static void keepMarkerEvents(const std::vector<Monitor::Event>& from,
                             std::vector<Monitor::Event>& to) {
  for (const auto& e : from) {
    if (!std::holds_alternative<Monitor::Event::BecameActive>(e.value)) to.push_back(e);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  unsigned cuts = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  Monitor whole(0), chunked(0);
  std::vector<Monitor::Event> expected, got;
  keepMarkerEvents(whole.feed(stream, 0), expected);
  for (std::size_t at = 0; at < stream.size();) {
    cuts = cuts * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (cuts >> 16) % 48, stream.size() - at);
    keepMarkerEvents(chunked.feed(stream.subspan(at, n), 0), got);
    if (chunked.carriedByteCount() > Monitor::maxCarry) __builtin_trap();
    at += n;
  }
  if (got != expected || chunked.carriedByteCount() != whole.carriedByteCount()) __builtin_trap();
  return 0;
}
