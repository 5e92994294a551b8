// Any remote output and any keys: the awareness never crashes, keeps its timeline within the
// cap and never lets a whole agent marker through; the keys never grow beyond one held tilde.
#include "connect/ConnectAwareness.hpp"
#include "connect/ConnectInput.hpp"

#include <chrono>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so markers and escapes arrive cut everywhere.
  const std::size_t step = std::size_t(data[0] % 17) + 1;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  vesk::app::SessionAwareness awareness({}, 5, 1);
  vesk::app::ConnectInput input;
  auto wall = std::chrono::system_clock::time_point{};
  double now = 0;
  for (std::size_t i = 0; i < rest.size(); i += step) {
    const auto chunk = rest.subspan(i, std::min(step, rest.size() - i));
    now += 0.5;
    wall += std::chrono::milliseconds(500);
    const auto out = awareness.feed(chunk, now, wall);
    const std::string_view screen(reinterpret_cast<const char*>(out.screen.data()),
                                  out.screen.size());
    if (screen.find("\x1b]9999;PelorandAgent=done\x07") != std::string_view::npos) __builtin_trap();
    if (awareness.timeline().size() > vesk::AgentTimeline::cap) __builtin_trap();
    const auto keys = input.feed(chunk, (data[0] & 1) != 0);
    if (keys.send.size() > chunk.size() + 1) __builtin_trap();
    if (keys.focus) (void)awareness.setFocused(*keys.focus);
  }
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  (void)vesk::app::decodeBase64(text);
  return 0;
}
