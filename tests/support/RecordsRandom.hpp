/*
 * Draws random text, integers and booleans from a generator the caller owns, so a fixed seed
 * repeats the same values as long as the calls keep their order. Text and integers lean towards
 * edge values, where encoders and parsers tend to break.
 */
#pragma once

// Random values for round-trip properties of the persisted records.

#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace vesk::test {

// Valid UTF-8 of up to `maxLength` code points: ASCII (controls and NUL included), Latin,
// CJK, emoji and the edges of each encoded length; never a surrogate.
inline std::string randomText(std::mt19937_64& random, int maxLength = 12) {
  // Holds both neighbours of the surrogate gap, D7FF and E000, and both sides of the step from two
  // bytes to three, 7FF and 800, beside the quote and the backslash.
  static constexpr char32_t kPicks[] = {0x0,     0x9,     0x22,     0x5C,   0x7F,   0xE9,
                                        0x7FF,   0x800,   0xD7FF,   0xE000, 0xFFFD, 0xFFFF,
                                        0x10000, 0x1F600, 0x10FFFF, 0x65E5, 0x2028, 0x301};
  std::string out;
  // maxLength must not be negative, since the distribution needs its bounds in order; 0 gives
  // empty text.
  const int length = std::uniform_int_distribution<int>(0, maxLength)(random);
  for (int i = 0; i < length; ++i) {
    char32_t c = 0;
    switch (std::uniform_int_distribution<int>(0, 3)(random)) {
      case 0:
        c = static_cast<char32_t>(std::uniform_int_distribution<std::uint32_t>(0x20, 0x7E)(random));
        break;
      case 1:
        c = kPicks[std::uniform_int_distribution<std::size_t>(0, std::size(kPicks) - 1)(random)];
        break;
      case 2:
        // This range ends at D7FF and the next starts at E000, which keeps surrogates out.
        c = static_cast<char32_t>(
            std::uniform_int_distribution<std::uint32_t>(0x80, 0xD7FF)(random));
        break;
      default:
        c = static_cast<char32_t>(
            std::uniform_int_distribution<std::uint32_t>(0xE000, 0x10FFFF)(random));
        break;
    }
    // The bounds are the first code points that need 2, 3 and 4 bytes. U+00E9 becomes C3 A9, and
    // U+1F600 becomes F0 9F 98 80.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Mostly the extremes and small values, sometimes anything.
inline std::int64_t randomInteger(std::mt19937_64& random) {
  using limits = std::numeric_limits<std::int64_t>;
  static constexpr std::int64_t kPicks[] = {
      limits::min(), limits::min() + 1, -1, 0, 1, 22, 65535, limits::max() - 1, limits::max()};
  // Half the draws come from kPicks, as the full range alone would almost never hit 0 or a limit.
  if (std::uniform_int_distribution<int>(0, 1)(random) == 0)
    return kPicks[std::uniform_int_distribution<std::size_t>(0, std::size(kPicks) - 1)(random)];
  return std::uniform_int_distribution<std::int64_t>(limits::min(), limits::max())(random);
}

inline bool randomBool(std::mt19937_64& random) {
  return std::uniform_int_distribution<int>(0, 1)(random) == 1;
}

}  // namespace vesk::test
