#pragma once

#include <cstdint>
#include <vector>

namespace vesk {

// The library's one byte-string type; inputs are taken as std::span<const std::uint8_t>.
using Bytes = std::vector<std::uint8_t>;

}  // namespace vesk
