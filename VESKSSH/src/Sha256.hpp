#pragma once

// SHA-256 (FIPS 180-4), to compare a local part of a file with the server's copy through
// the server's own `sha256sum`: the same digest on both sides, computed incrementally.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vesk::detail::libssh {

class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  // The digest as 64 lower-case hexadecimal digits, as sha256sum prints it; the object is
  // spent afterwards.
  std::string hex();

 private:
  void block(const std::uint8_t* p);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t used_ = 0;
  std::uint64_t length_ = 0;  // bytes
};

}  // namespace vesk::detail::libssh
