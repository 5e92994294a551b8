#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vesk {

// Where a new SSH key is stored. Converts to and from its Value, so the cases read and
// switch as those of an enumeration (KeyBackend::onDisk).
class KeyBackend {
 public:
  enum class Value : std::uint8_t { secureEnclave, onDisk };
  using enum Value;

  constexpr KeyBackend(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // onDisk when the Secure Enclave is unavailable or the user prefers a key on disk.
  static constexpr KeyBackend choose(bool enclaveAvailable, bool preferOnDisk) {
    return enclaveAvailable && !preferOnDisk ? secureEnclave : onDisk;
  }

 private:
  Value value_;
};

// The raw values "secureEnclave" and "onDisk".
constexpr std::string_view toString(KeyBackend backend) {
  return KeyBackend::Value(backend) == KeyBackend::secureEnclave ? "secureEnclave" : "onDisk";
}

// Only the exact raw values; nullopt for any other text.
constexpr std::optional<KeyBackend> parseKeyBackend(std::string_view raw) {
  if (raw == "secureEnclave") return KeyBackend::secureEnclave;
  if (raw == "onDisk") return KeyBackend::onDisk;
  return std::nullopt;
}

}  // namespace vesk

template <>
struct std::hash<vesk::KeyBackend> {
  std::size_t operator()(vesk::KeyBackend backend) const noexcept {
    return static_cast<std::size_t>(vesk::KeyBackend::Value(backend));
  }
};
