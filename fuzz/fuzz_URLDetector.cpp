// URLDetector::matches: ranges ascending, in bounds, slicing the text to the url, and on
// UTF-8 boundaries when the text is valid UTF-8. LinkSafety on the same bytes never fails.
#include <vesk/protocol/URLDetector.hpp>

#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = true;
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(size); i < n && valid;) {
    UChar32 c = 0;
    U8_NEXT(data, i, n, c);
    valid = c >= 0;
  }
  std::size_t previousEnd = 0;
  for (const auto& match : vesk::URLDetector::matches(text)) {
    const auto [start, end] = match.range;
    if (start < previousEnd || start >= end || end > size) __builtin_trap();
    if (text.substr(start, end - start) != match.url) __builtin_trap();
    if (valid && (U8_IS_TRAIL(data[start]) || (end < size && U8_IS_TRAIL(data[end])))) {
      __builtin_trap();
    }
    previousEnd = end;
    (void)vesk::LinkSafety::decision(match.url);
  }
  (void)vesk::LinkSafety::decision(text);
  return 0;
}
