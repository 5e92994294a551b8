#pragma once

// UTF-8 well-formedness, shared by every reader that must refuse text that is not UTF-8.
// Header-only and free of ICU, so the gateway can use it too.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vesk::utf8 {

// Decodes the sequence at `i` and moves `i` past it; nullopt, with `i` unchanged, when the
// sequence is ill-formed (overlong forms, surrogates and values past U+10FFFF included).
constexpr std::optional<char32_t> decode(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return static_cast<char32_t>(byte(i++));
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1Fu, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0Fu, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07u, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += length;
  return cp;
}

constexpr bool isValid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!decode(text, i)) return false;
  }
  return true;
}

}  // namespace vesk::utf8
