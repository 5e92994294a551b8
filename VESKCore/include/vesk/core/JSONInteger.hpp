#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>

namespace vesk::detail {

// A JSON number written as an integer and within [min, max]. Written with a fraction or an
// exponent, a number is never an integer here, even 14.0: the reader cannot tell 1e30 or
// 2^63 squeezed into a double from a faithful value.
inline std::optional<std::int64_t> jsonInteger(
    const nlohmann::json& value, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
    std::int64_t max = std::numeric_limits<std::int64_t>::max()) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (max < 0 || u > static_cast<std::uint64_t>(max)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (!value.is_number_integer()) return std::nullopt;
  const auto n = value.get<std::int64_t>();
  if (n < min || n > max) return std::nullopt;
  return n;
}

}  // namespace vesk::detail
