// OSC8::parse: an anchor's URI is the end of the payload, it closes exactly when the URI
// is empty, and an id is never empty.
#include <vesk/protocol/OSC8.hpp>

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto anchor = vesk::OSC8::parse(payload);
  if (!anchor) return 0;
  if (!payload.ends_with(anchor->uri) || anchor->isClose() != anchor->uri.empty()) __builtin_trap();
  if (anchor->id && (anchor->id->empty() || payload.find(*anchor->id) == std::string_view::npos)) {
    __builtin_trap();
  }
  return 0;
}
