// Any text as a closing time: a point read back from its own encoding is the same point, and
// a text already in the written form encodes to itself.
#include <vesk/core/PointInTime.hpp>

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto point = vesk::PointInTime::decode(text);
  if (!point) return 0;
  const auto written = vesk::PointInTime::encode(*point);
  if (vesk::PointInTime::decode(written) != point) __builtin_trap();
  if (size == 30 && text[19] == '.' && text[10] == 'T' && text[29] == 'Z' && written != text)
    __builtin_trap();
  return 0;
}
