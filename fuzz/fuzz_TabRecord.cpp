// Any JSON text: decoding never throws, and a decoded record dumps as strict JSON and reads
// back equal.
#include <vesk/core/TabRecord.hpp>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  const auto decoded = vesk::decodeTabRecord(value);
  if (!decoded) return 0;
  const auto text =
      vesk::toJSON(*decoded).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  if (vesk::decodeTabRecord(nlohmann::json::parse(text)) != decoded) __builtin_trap();
  return 0;
}
