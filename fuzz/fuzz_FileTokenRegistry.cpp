// A script of markers, cells, scrolls and clears, with rows and columns that reach the
// 64-bit limits: every token covers at least one cell, and an upward scroll leaves none
// above row 0 (UBSan watches the arithmetic).
#include <vesk/core/FileTokenRegistry.hpp>

#include <cstring>
#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::FileTokenRegistry registry;
  const auto value = [&](std::size_t at) {
    std::int64_t v = 0;
    if (at + 8 <= size) std::memcpy(&v, data + at, 8);
    return v;
  };
  for (std::size_t at = 0; at + 17 <= size; at += 17) {
    const auto a = value(at + 1), b = value(at + 9);
    switch (data[at] % 5) {
      case 0:
        registry.consume(vesk::FileToken::openPayload("/f", vesk::FileToken::Kind::file), a, b);
        break;
      case 1:
        registry.consume(vesk::FileToken::closePayload, a, b);
        break;
      case 2:
        registry.extend(a);
        break;
      case 3:
        registry.scroll(a);
        for (const auto& t : registry.allTokens()) {
          if (a > 0 && t.row < 0) __builtin_trap();
        }
        break;
      default:
        if (a % 7 == 0)
          registry.clear();
        else
          (void)registry.hitTest(a, b);
    }
    for (const auto& t : registry.allTokens()) {
      if (t.colEnd <= t.colStart) __builtin_trap();
    }
  }
  return 0;
}
