// Any JSON text: decoding never throws, and a decoded record writes all thirteen keys,
// dumps as strict JSON and reads back equal.
#include <vesk/core/AppSettings.hpp>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  const auto decoded = vesk::decodeAppSettings(value);
  if (!decoded) return 0;
  const auto text =
      vesk::toJSON(*decoded).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  const auto again = nlohmann::json::parse(text);
  if (again.size() != 13 || vesk::decodeAppSettings(again) != decoded) __builtin_trap();
  return 0;
}
