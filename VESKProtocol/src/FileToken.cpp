/*
 * Reads and writes the OSC payloads that mark a file path in terminal output. parse strips the
 * prefix, recognises the close marker, splits what remains into base64 path and attributes, and
 * checks the decoded path before it makes a Marker. openPayload builds the same layout with the
 * matching encoder, but checks nothing about the path.
 */
#include <vesk/protocol/FileToken.hpp>
#include <vesk/protocol/UTF8.hpp>

#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <limits>

namespace vesk::FileToken {
namespace {

constexpr std::string_view kOSCPrefix = "1337;";
constexpr std::string_view kOpenKey = "vesk-file=";
constexpr std::string_view kCloseBody = "vesk-file-end";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  // -1 marks the bytes outside the alphabet. "=" is one of them, so padding anywhere but at the
  // end is refused by the decoding loop.
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDecode = makeDecodeTable();

// RFC 4648 section 4, strictly: the encoding is the only one of its bytes (section 3.5
// lets a decoder refuse non-zero pad bits, which we do).
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // At least four characters are present here, so the index is valid. "A===" counts as two pads,
  // which leaves one "=" for the loop to refuse.
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const auto value = kDecode[static_cast<unsigned char>(text[i])];
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    // Four characters of 6 bits make 24 bits, which is three whole bytes.
    if (i % 4 == 3) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
    }
  }
  // Two characters leave 12 bits, 8 of data and 4 that must be zero: "TQ==" gives 19 and 16, so
  // bits is 1232 and the byte is 77, "M". "TR==" would give the same byte and is refused.
  if (pad == 2) {
    if ((bits & 0x0F) != 0) return std::nullopt;
    out += static_cast<char>((bits >> 4) & 0xFF);
  } else if (pad == 1) {
    // Three characters leave 18 bits, 16 of data and 2 that must be zero.
    if ((bits & 0x03) != 0) return std::nullopt;
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 0x3F];
  }
  if (const auto left = bytes.size() - i; left > 0) {
    // Bytes that are not there count as zero, which yields the zero pad bits decodeBase64 insists
    // on. One byte fills two characters and two bytes fill three; "=" makes up the four.
    const std::uint32_t group = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += left == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// Splits at the first separator that follows a non-empty piece, leading separators being
// dropped: ";;a;b" gives a and b, "a;" gives a alone, "" and ";" give nothing.
struct Split {
  // Both views point into the text given to splitOnce and must not outlive it.
  std::string_view first;
  std::string_view rest;  // empty when there is none
};
std::optional<Split> splitOnce(std::string_view text, char separator) {
  const auto start = text.find_first_not_of(separator);
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return Split{text, {}};
  // Only one separator is consumed after the first piece, so "a;;b" gives a and ";b".
  return Split{text.substr(0, at), text.substr(at + 1)};
}

Kind kindFromAttributes(std::string_view attributes) {
  Kind kind = Kind::file;
  while (!attributes.empty()) {
    const auto end = attributes.find(';');
    const auto piece = attributes.substr(0, end);
    attributes = end == std::string_view::npos ? std::string_view() : attributes.substr(end + 1);
    const auto pair = splitOnce(piece, '=');
    // splitOnce drops leading separators, so "=type=dir" still counts as a type, while "type=" has
    // no value and is skipped.
    if (!pair || pair->first != "type" || pair->rest.empty()) continue;
    // An unknown word keeps the kind found so far: "type=dir;type=x" stays dir.
    if (const auto parsed = parseKind(pair->rest)) kind = *parsed;
  }
  return kind;
}

}  // namespace

std::string_view toString(Kind kind) {
  switch (kind) {
    case Kind::file:
      return "file";
    case Kind::dir:
      return "dir";
    case Kind::symlink:
      return "symlink";
  }
  // Reached only by a value outside the enumeration.
  return "file";
}

std::optional<Kind> parseKind(std::string_view word) {
  if (word == "file") return Kind::file;
  if (word == "dir") return Kind::dir;
  if (word == "symlink") return Kind::symlink;
  return std::nullopt;
}

std::optional<Marker> parse(std::string_view payload) {
  if (!payload.starts_with(kOSCPrefix)) return std::nullopt;
  payload.remove_prefix(kOSCPrefix.size());
  // The whole remainder must match. "vesk-file-end;x" fails here and also lacks the "=" of the
  // open key, so it is no marker at all.
  if (payload == kCloseBody) return Marker::close();
  if (!payload.starts_with(kOpenKey)) return std::nullopt;
  payload.remove_prefix(kOpenKey.size());
  // For "L3RtcA==;type=dir" the first piece decodes to "/tmp" and the rest gives dir. An empty
  // remainder, or one of semicolons alone, has no path piece and is refused.
  const auto parts = splitOnce(payload, ';');
  if (!parts) return std::nullopt;
  auto path = decodeBase64(parts->first);
  // The presence test must come first, as the others dereference path. Requiring the leading slash
  // also refuses an empty path.
  if (!path || !path->starts_with('/') || path->find('\0') != std::string::npos ||
      !utf8::isValid(*path)) {
    return std::nullopt;
  }
  return Marker::open(std::move(*path), kindFromAttributes(parts->rest));
}

std::string openPayload(std::string_view path, Kind kind) {
  std::string out(kOSCPrefix);
  out += kOpenKey;
  out += encodeBase64(path);
  // The type is written even for a plain file, although parse would assume that kind without it.
  out += ";type=";
  out += toString(kind);
  return out;
}

}  // namespace vesk::FileToken
