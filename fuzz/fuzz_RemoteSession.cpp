// A command's output as it arrives, in pieces of any size, through the filter that takes out
// the session line: nothing else is taken out or changed, at most one line goes, and only a
// line that starts with the run's token.
#include "serve/RemoteSession.hpp"

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the cuts; the rest is the output.
  const unsigned step = 1 + data[0] % 61;
  const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
  vesk::app::SessionLineFilter filter("0123456789abcdef");
  std::string passed;
  for (std::size_t at = 0; at < output.size(); at += step) {
    passed += filter.feed(output.substr(at, step));
  }
  passed += filter.finish();
  if (passed == output) {
    if (filter.session()) __builtin_trap();
    return 0;
  }
  // Exactly one line removed, at a line start, beginning with the token.
  const std::string prefix = "vesk-0123456789abcdef ";
  std::size_t same = 0;
  while (same < passed.size() && passed[same] == output[same]) ++same;
  if (same > 0 && output[same - 1] != '\n') {
    // The removed line may begin before the first difference if it shares bytes with the next
    // line; step back to its line start.
    same = output.rfind('\n', same - 1);
    same = same == std::string_view::npos ? 0 : same + 1;
  }
  const std::size_t end = output.find('\n', same);
  if (end == std::string_view::npos) __builtin_trap();
  const std::string_view line = output.substr(same, end + 1 - same);
  if (!line.starts_with(prefix)) __builtin_trap();
  if (std::string(output.substr(0, same)) + std::string(output.substr(end + 1)) != passed) {
    __builtin_trap();
  }
  return 0;
}
