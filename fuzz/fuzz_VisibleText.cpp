// What the person approving a command sees: valid UTF-8 with no control, format or blank-
// looking character left in it, whatever the agent sent; and framed, every row begins with
// the gutter (which nothing else shows) and fits its width.
#include "common/VisibleText.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string shown = vesk::app::visibleText(text);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(shown.data());
  const auto length = static_cast<std::int32_t>(shown.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || c < 0x20 || c == 0x7f || c == 0x2503) __builtin_trap();
    const auto type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) __builtin_trap();
    if (c != ' ' && (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) ||
                     u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))) {
      __builtin_trap();
    }
  }
  if (shown.find(std::string(vesk::app::kBlankRun + 1, ' ')) != std::string::npos) {
    __builtin_trap();
  }
  const std::size_t width = size == 0 ? 12 : 12 + data[0] % 120;
  std::string joined;
  for (const auto& row : vesk::app::framedRows(text, width)) {
    if (!row.starts_with(vesk::app::kGutter)) __builtin_trap();
    if (vesk::app::columnsAtMost(row) > width) __builtin_trap();
    joined += row.substr(vesk::app::kGutter.size());
  }
  if (joined != shown) __builtin_trap();
  return 0;
}
