/*
 * Converts frames to and from a binary record: two magic bytes, a version, the kind, an 8-byte
 * sequence number at offset 4, a 4-byte payload length at offset 12, then the payload at
 * headerSize. Numbers are big-endian whatever the machine. decode checks the header before it
 * copies the payload, so the frame it returns does not depend on the record's memory.
 */
#include <vesk/core/FrameCodec.hpp>

#include <algorithm>

namespace vesk {
namespace {

constexpr std::uint8_t kMagic0 = 0x56;  // 'V'
constexpr std::uint8_t kMagic1 = 0x4B;  // 'K'
constexpr std::uint8_t kVersion = 1;

// Each step shifts the earlier bytes up by 8 bits: 01 02 gives 1 * 256 + 2 = 258. A width above 8
// would shift the first bytes out.
std::uint64_t readBigEndian(const std::uint8_t* p, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | p[i];
  return value;
}

// Fills from the last byte backwards, lowest bits first; bits that do not fit in width bytes are
// dropped.
void writeBigEndian(std::uint8_t* p, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

}  // namespace

std::string_view toString(Frame::Kind kind) {
  switch (kind) {
    case Frame::Kind::hello:
      return "hello";
    case Frame::Kind::ack:
      return "ack";
    case Frame::Kind::data:
      return "data";
    case Frame::Kind::resyncRequest:
      return "resyncRequest";
    case Frame::Kind::keepalive:
      return "keepalive";
  }
  return "unknown";
}

namespace FrameCodec {

std::string_view describe(EncodeError error) {
  switch (error) {
    case EncodeError::payloadTooLarge:
      return "payload longer than 4294967295 bytes";
  }
  return "unknown encode error";
}

std::string_view describe(DecodeError error) {
  switch (error) {
    case DecodeError::short_:
      return "short";
    case DecodeError::badMagic:
      return "badMagic";
    case DecodeError::badVersion:
      return "badVersion";
    case DecodeError::badKind:
      return "badKind";
    case DecodeError::lengthMismatch:
      return "lengthMismatch";
  }
  return "unknown decode error";
}

std::expected<Bytes, EncodeError> encode(const Frame& frame) {
  return encode(frame.kind, frame.seq, frame.payload);
}

std::expected<Bytes, EncodeError> encode(Frame::Kind kind, std::uint64_t seq,
                                         std::span<const std::uint8_t> payload) {
  // The length field has 4 bytes, so a longer payload would be written with a truncated length.
  if (payload.size() > maxPayload) return std::unexpected(EncodeError::payloadTooLarge);
  Bytes record(headerSize + payload.size());
  record[0] = kMagic0;
  record[1] = kMagic1;
  record[2] = kVersion;
  record[3] = toRaw(kind);
  writeBigEndian(record.data() + 4, seq, 8);
  writeBigEndian(record.data() + 12, payload.size(), 4);
  std::ranges::copy(payload, record.begin() + headerSize);
  return record;
}

std::expected<Frame, DecodeError> decode(std::span<const std::uint8_t> record) {
  // This has to come first, because the checks below index into the header.
  if (record.size() < headerSize) return std::unexpected(DecodeError::short_);
  if (record[0] != kMagic0 || record[1] != kMagic1) return std::unexpected(DecodeError::badMagic);
  if (record[2] != kVersion) return std::unexpected(DecodeError::badVersion);
  const auto kind = parseFrameKind(record[3]);
  if (!kind) return std::unexpected(DecodeError::badKind);
  // 64-bit sum: a length near 2^32 must not wrap into a match.
  const std::uint64_t length = readBigEndian(record.data() + 12, 4);
  // The record must be exactly one frame: spare bytes after the payload fail just as missing ones
  // do.
  if (record.size() != headerSize + length) return std::unexpected(DecodeError::lengthMismatch);
  const auto body = record.subspan(headerSize);
  return Frame{*kind, readBigEndian(record.data() + 4, 8), Bytes(body.begin(), body.end())};
}

}  // namespace FrameCodec
}  // namespace vesk
