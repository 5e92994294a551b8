#pragma once

// A 128-bit universally unique identifier (RFC 9562) as a small value type.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk {

class UUID {
 public:
  // The nil UUID, all zero bits.
  constexpr UUID() noexcept = default;
  constexpr explicit UUID(const std::array<std::uint8_t, 16>& bytes) noexcept : bytes_(bytes) {}

  // Reads the 8-4-4-4-12 form of 36 characters: hex digits in either case, hyphens at
  // offsets 8, 13, 18 and 23. Anything else (braces, a "urn:uuid:" prefix, white space)
  // gives nothing.
  static std::optional<UUID> parse(std::string_view text) noexcept;

  // A version 4 (random) UUID from the operating system's random source (getrandom).
  // Fails only when the kernel offers none.
  static std::expected<UUID, std::error_code> random() noexcept;

  // Canonical text: lower-case 8-4-4-4-12, as RFC 9562 asks for output; parse reads it back.
  std::string toString() const;

  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  // The version field (4 for random ones).
  int version() const noexcept { return bytes_[6] >> 4; }

  auto operator<=>(const UUID&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

std::ostream& operator<<(std::ostream& out, const UUID& id);

}  // namespace vesk

template <>
struct std::hash<vesk::UUID> {
  std::size_t operator()(const vesk::UUID& id) const noexcept {
    std::size_t h = 0;
    for (const std::uint8_t b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
