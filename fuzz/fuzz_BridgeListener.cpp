// A request line as it arrives at vesk serve's listener: never a crash, and only a line that
// carries exactly our token is accepted.
#include "serve/BridgeListener.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view token = "0123456789abcdef";
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (const auto request = vesk::app::checkRequestLine(line, token)) {
    if (request->token != token) __builtin_trap();
  }
  return 0;
}
