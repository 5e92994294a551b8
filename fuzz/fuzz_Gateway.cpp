// One input line through the gateway: never crashes, and every answer is one compact line
// holding a JSON object.
#include "Gateway.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Tool calls must fail fast: nobody listens at this path.
  static const bool once = (::setenv("VESK_MCP_SOCKET", "/nonexistent/vesk-fuzz.sock", 1), true);
  (void)once;
  static vesk::Gateway gateway("token", [](std::string_view line) {
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) __builtin_trap();
    if (!nlohmann::json::parse(line, nullptr, false).is_object()) __builtin_trap();
  });
  gateway.handleLine({reinterpret_cast<const char*>(data), size});
  return 0;
}
