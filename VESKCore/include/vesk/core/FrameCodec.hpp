#pragma once

// A sequenced session frame and its self-delimiting binary record: the two magic bytes "VK",
// version 1, the kind code, the sequence number (8 bytes) and the payload length (4 bytes),
// all big-endian, then the payload. The codec is stateless and does no stream reassembly:
// the decoder takes exactly one complete record.

#include <vesk/protocol/Bytes.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace vesk {

struct Frame {
  enum class Kind : std::uint8_t { hello = 0, ack = 1, data = 2, resyncRequest = 3, keepalive = 4 };

  Kind kind = Kind::hello;
  std::uint64_t seq = 0;
  Bytes payload;  // at most 4294967295 bytes can be encoded
  bool operator==(const Frame&) const = default;
};

// The wire code of a kind, and back: codes above 4 are no kind.
constexpr std::uint8_t toRaw(Frame::Kind kind) { return static_cast<std::uint8_t>(kind); }
constexpr std::optional<Frame::Kind> parseFrameKind(std::uint8_t code) {
  if (code > toRaw(Frame::Kind::keepalive)) return std::nullopt;
  return static_cast<Frame::Kind>(code);
}
std::string_view toString(Frame::Kind kind);

namespace FrameCodec {

inline constexpr std::size_t headerSize = 16;
// The length field is 32 bits wide.
inline constexpr std::uint64_t maxPayload = 0xFFFF'FFFF;

enum class EncodeError {
  payloadTooLarge,  // the payload has more bytes than the length field can count
};

// In order of precedence: the first failing check decides the error.
enum class DecodeError {
  short_,          // fewer than 16 bytes ("short"; the word is reserved in C++)
  badMagic,        // the record does not begin with "VK"
  badVersion,      // the version byte is not 1
  badKind,         // the kind code is above 4
  lengthMismatch,  // the record is not exactly 16 + length bytes (truncated or trailing bytes)
};

std::string_view describe(EncodeError error);
std::string_view describe(DecodeError error);

// The record of one frame, exactly 16 + payload bytes. A payload longer than the length
// field can count is refused, never written with a wrapped length.
std::expected<Bytes, EncodeError> encode(const Frame& frame);
// The same without first copying the payload into a Frame.
std::expected<Bytes, EncodeError> encode(Frame::Kind kind, std::uint64_t seq,
                                         std::span<const std::uint8_t> payload);

// Reads `record`, which must hold exactly one record and nothing else.
std::expected<Frame, DecodeError> decode(std::span<const std::uint8_t> record);

}  // namespace FrameCodec
}  // namespace vesk
