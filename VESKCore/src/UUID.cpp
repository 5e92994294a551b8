/*
 * Parses, generates and prints UUIDs held as 16 bytes. Parsing takes digits of either letter case
 * and any version or variant, while printing gives lower case, so upper-case input does not print
 * back unchanged. Random values come from the kernel and are then stamped with their version and
 * variant bits.
 */
#include <vesk/core/UUID.hpp>

#include <cerrno>
#include <cstddef>
#include <ostream>
#include <sys/random.h>

namespace vesk {

namespace {

constexpr bool isHyphenAt(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<UUID> UUID::parse(std::string_view text) noexcept {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (isHyphenAt(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hexValue(text[i]);
    // i + 1 stays in range: the fixed length and hyphen places leave 32 digits in whole pairs, the
    // last at 34 and 35, which also fill the 16 bytes exactly.
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return UUID(bytes);
}

std::expected<UUID, std::error_code> UUID::random() noexcept {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // resumes at got until the array is full.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    got += static_cast<std::size_t>(n);
  }
  // Only the high bits change: 0xB3 becomes 0x43 here, and 0xF3 becomes 0xB3 in the next step.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
  return UUID(bytes);
}

std::string UUID::toString() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // These are byte indexes, not text positions: byte 4 follows 8 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes_[i] >> 4]);
    text.push_back(kDigits[bytes_[i] & 0x0F]);
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const UUID& id) { return out << id.toString(); }

}  // namespace vesk
