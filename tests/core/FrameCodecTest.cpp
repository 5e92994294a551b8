/*
 * Pins the byte layout of encoded frames and the order in which decoding rejects a bad record. A
 * record is a 16-byte header, with magic, version, kind, sequence number and payload length,
 * followed by the payload; numbers are big-endian. The tests encode a frame, then decode it back,
 * damage fields or cut it short, and compare the result or the error. Decoding takes one whole
 * record, so the length field has to match the bytes present exactly.
 */
#include <vesk/core/FrameCodec.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string_view>
#include <sys/mman.h>
#include <vector>

namespace vesk {
void PrintTo(const Frame& frame, std::ostream* os) {
  *os << "Frame{" << toString(frame.kind) << ", seq " << frame.seq << ", " << frame.payload.size()
      << " payload bytes}";
}
namespace FrameCodec {
// It sits in FrameCodec, beside the error type, because GoogleTest looks for PrintTo in the
// namespace of the printed type.
void PrintTo(DecodeError error, std::ostream* os) { *os << describe(error); }
}  // namespace FrameCodec
}  // namespace vesk

namespace vesk {
namespace {

using ::testing::ElementsAreArray;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes encoded(const Frame& frame) {
  auto record = FrameCodec::encode(frame);
  // EXPECT, since the ASSERT macros cannot be used in a function that returns a value; on failure
  // the caller gets an empty record.
  EXPECT_TRUE(record.has_value());
  return record.value_or(Bytes{});
}

TEST(FrameCodec, EncodesTheDocumentedLayout) {
  EXPECT_THAT(
      encoded({Frame::Kind::keepalive, 1, {}}),
      ElementsAreArray(bytes({0x56, 0x4B, 0x01, 0x04, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0})));
  // Sequence number most significant byte first at offsets 4 to 11; length, then payload.
  EXPECT_THAT(encoded({Frame::Kind::data, 0x0102030405060708, bytes("hi")}),
              ElementsAreArray(
                  bytes({0x56, 0x4B, 0x01, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 2, 'h', 'i'})));
  // 300 is 0x012C, so the length field needs its two lowest bytes and shows their order.
  const Bytes large(300, 0xAB);
  const auto record = encoded({Frame::Kind::hello, 0, large});
  ASSERT_EQ(record.size(), 16u + 300u);
  EXPECT_THAT(std::span(record).subspan(12, 4), ElementsAreArray(bytes({0, 0, 0x01, 0x2C})));
}

TEST(FrameCodec, DecodesWhatItEncodes) {
  std::vector<Frame> frames = {
      {Frame::Kind::hello, 0, {}},
      {Frame::Kind::ack, 42, bytes("ok")},
      {Frame::Kind::data, UINT64_MAX, Bytes(70000, 0x00)},
      {Frame::Kind::resyncRequest, 1ull << 63, bytes({0xFF})},
      {Frame::Kind::keepalive, 7, {}},
  };
  // The fixed seed yields the same 200 frames on each run. Kinds are codes 0 to 4, and a payload
  // may be empty.
  std::mt19937_64 random(7);
  for (int i = 0; i < 200; ++i) {
    Frame frame{static_cast<Frame::Kind>(random() % 5), random(), Bytes(random() % 64)};
    for (auto& b : frame.payload) b = static_cast<std::uint8_t>(random());
    frames.push_back(frame);
  }
  for (const auto& frame : frames) {
    SCOPED_TRACE(::testing::PrintToString(frame));
    EXPECT_EQ(FrameCodec::decode(encoded(frame)), frame);
  }
}

TEST(FrameCodec, ReportsTheFirstFailingCheck) {
  const Bytes valid = encoded({Frame::Kind::data, 9, bytes("payload")});
  // Overwrites bytes from the offset on and keeps the record's size, so the length stays
  // consistent unless a row changes it.
  auto with = [&](std::size_t offset, std::initializer_list<int> values) {
    Bytes out = valid;
    for (int v : values) out[offset++] = static_cast<std::uint8_t>(v);
    return out;
  };
  Bytes extra = valid;
  extra.push_back(0);
  const Bytes cut(valid.begin(), valid.end() - 1);
  // Checks run in the order size, magic, version, kind, length. Several rows break later fields as
  // well, and the earliest broken one must be reported. The valid record has 16 + 7 = 23 bytes;
  // the length 0xFFFFFFF9 claims 2^32 - 7 payload bytes against those 7.
  const struct {
    const char* name;
    Bytes record;
    FrameCodec::DecodeError error;
  } rows[] = {
      {"empty", {}, FrameCodec::DecodeError::short_},
      {"15 bytes of a good header", Bytes(valid.begin(), valid.begin() + 15),
       FrameCodec::DecodeError::short_},
      {"15 garbage bytes", Bytes(15, 0xFF), FrameCodec::DecodeError::short_},
      {"first magic byte", with(0, {'X'}), FrameCodec::DecodeError::badMagic},
      {"second magic byte", with(1, {'X'}), FrameCodec::DecodeError::badMagic},
      {"magic before version and kind", with(0, {'v', 'k', 9, 9}),
       FrameCodec::DecodeError::badMagic},
      {"version 2", with(2, {2}), FrameCodec::DecodeError::badVersion},
      {"version 0", with(2, {0}), FrameCodec::DecodeError::badVersion},
      {"version before kind and length", with(2, {2, 200, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9}),
       FrameCodec::DecodeError::badVersion},
      {"kind 5", with(3, {5}), FrameCodec::DecodeError::badKind},
      {"kind 255 before length", with(3, {255, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9}),
       FrameCodec::DecodeError::badKind},
      {"a byte too many", extra, FrameCodec::DecodeError::lengthMismatch},
      {"last payload byte missing", cut, FrameCodec::DecodeError::lengthMismatch},
      {"length near 2^32", with(12, {0xFF, 0xFF, 0xFF, 0xF9}),
       FrameCodec::DecodeError::lengthMismatch},
      {"header alone, length 1", bytes({0x56, 0x4B, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       FrameCodec::DecodeError::lengthMismatch},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = FrameCodec::decode(row.record);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.error);
  }
}

// A stream cut anywhere gives no frame: the codec takes whole records only.
TEST(FrameCodec, RefusesEveryProperPrefixOfARecord) {
  const Bytes valid = encoded({Frame::Kind::ack, 77, bytes("split me")});
  // The record is 16 + 8 = 24 bytes: cuts 0 to 15 lack a full header, and cuts 16 to 23 have one
  // whose length says 8 while fewer bytes follow.
  for (std::size_t cut = 0; cut < valid.size(); ++cut) {
    SCOPED_TRACE(cut);
    const auto result = FrameCodec::decode(std::span(valid).first(cut));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              cut < 16 ? FrameCodec::DecodeError::short_ : FrameCodec::DecodeError::lengthMismatch);
  }
}

TEST(FrameCodec, RefusesAPayloadTheLengthFieldCannotCount) {
  // 2^32 bytes reserved but never touched, so no memory is committed for them.
  constexpr std::size_t kSize = std::size_t{1} << 32;
  void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  const std::span huge(static_cast<const std::uint8_t*>(map), kSize);
  // 2^32 is one more than the largest 32-bit length. This overload takes a span, so the test need
  // not build a 4 GiB Bytes value.
  const auto result = FrameCodec::encode(Frame::Kind::data, 1, huge);
  ::munmap(map, kSize);
  // Checked after munmap, so a failing assertion does not leave the mapping behind.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), FrameCodec::EncodeError::payloadTooLarge);
}

TEST(FrameCodec, KindCodes) {
  // An int counter, because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int code = 0; code <= 255; ++code) {
    const auto kind = parseFrameKind(static_cast<std::uint8_t>(code));
    EXPECT_EQ(kind.has_value(), code <= 4) << code;
    if (kind) {
      EXPECT_EQ(toRaw(*kind), code);
    }
  }
  EXPECT_EQ(toString(Frame::Kind::resyncRequest), "resyncRequest");
}

}  // namespace
}  // namespace vesk
