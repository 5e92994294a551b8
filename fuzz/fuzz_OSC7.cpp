// OSC7::parse: a parsed path begins with "/", is valid UTF-8 and holds no NUL; the host is
// the payload's own text.
#include <vesk/protocol/OSC7.hpp>

#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto cwd = vesk::OSC7::parse(payload);
  if (!cwd) return 0;
  if (!cwd->path.starts_with('/') || cwd->path.find('\0') != std::string::npos) __builtin_trap();
  if (payload.substr(9, cwd->host.size()) != cwd->host) __builtin_trap();
  const auto* path = reinterpret_cast<const std::uint8_t*>(cwd->path.data());
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(cwd->path.size()); i < n;) {
    UChar32 c = 0;
    U8_NEXT(path, i, n, c);
    if (c < 0) __builtin_trap();
  }
  return 0;
}
