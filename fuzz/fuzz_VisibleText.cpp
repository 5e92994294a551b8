// What the person approving a command sees: valid UTF-8 with no control or format character
// left in it, whatever the agent sent.
#include "common/VisibleText.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string shown =
      vesk::app::visibleText(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(shown.data());
  const auto length = static_cast<std::int32_t>(shown.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || c < 0x20 || c == 0x7f) __builtin_trap();
    const auto type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) __builtin_trap();
  }
  return 0;
}
