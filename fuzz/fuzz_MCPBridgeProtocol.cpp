// Both record decoders (an odd first byte picks the request decoder); a decoded record
// re-encodes and decodes to itself.
#include <vesk/core/MCPBridgeProtocol.hpp>

#include <span>

using namespace vesk::MCPBridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  if (data[0] & 1) {
    if (const auto r = decodeRequest(input)) {
      if (decodeRequest(encode(*r).value()) != *r) __builtin_trap();
    }
  } else if (const auto r = decodeResponse(input)) {
    if (decodeResponse(encode(*r).value()) != *r) __builtin_trap();
  }
  return 0;
}
