/*
 * Checks a binary framing made of one kind byte, a four-byte big-endian payload length and the
 * payload. Encoder tests compare with byte sequences written out by hand. Decoder tests cut
 * streams in many places and compare the frames with hand-written ones or with those of a simple
 * reference decoder. A decoder keeps unfinished bytes between calls, so one object must see the
 * chunks of one stream in order. The global operator new is replaced for the whole program, so
 * that two tests can measure the decoder's allocations through shared counters.
 */
#include <vesk/core/MuxProtocol.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <ostream>
#include <random>
#include <string_view>
#include <sys/mman.h>
#include <vector>

// Counts heap use while a test asks for it, to show how the decoder holds a large frame.
namespace {
// Off except between count() and the end of a measurement, so allocations by the test framework
// and other tests stay out of the counters.
std::atomic<bool> gCounting{false};
std::atomic<std::size_t> gLargest{0};
// Sum of the sizes asked for. Frees are not subtracted, so a buffer that is reallocated adds its
// size again each time, which is how repeated copying shows.
std::atomic<std::size_t> gTotal{0};
}  // namespace

// Vectors with the standard allocator get their memory here. The body must not use new itself, or
// it would call itself without end; atomics and malloc do not.
void* operator new(std::size_t size) {
  if (gCounting.load(std::memory_order_relaxed)) {
    gTotal += size;
    std::size_t largest = gLargest.load();
    // Raises the maximum without a lock. A failed exchange reloads largest, so the loop ends once
    // this size is stored or another thread has stored one at least as large.
    while (size > largest && !gLargest.compare_exchange_weak(largest, size)) {
    }
  }
  // malloc(0) may return null, which would look like exhausted memory, while operator new must
  // return a non-null pointer even for size 0.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replaced new allocates with malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced as well, since the compiler may call it wherever it knows the
// size.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vesk {
// The test framework finds this by argument-dependent lookup, so it has to stay in the type's own
// namespace and not in the unnamed one. Payloads are shown by size, which keeps failures on large
// frames readable.
void PrintTo(const MuxFrameDecoder::Frame& frame, std::ostream* os) {
  *os << "{" << MuxFrame::toString(frame.kind) << ", " << frame.payload.size() << " bytes}";
}
}  // namespace vesk

namespace vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Frame = MuxFrameDecoder::Frame;

// Takes ints so that byte lists need no casts; a value above 255 would lose its high bits.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ASSERT cannot be used in a function that returns a value, so a failed encode is recorded and the
// caller goes on with empty bytes.
Bytes ok(std::expected<Bytes, MuxFrame::EncodeError> frame) {
  EXPECT_TRUE(frame.has_value());
  return frame.value_or(Bytes{});
}

// A frame of any kind code, unknown ones included, as a peer would send it.
Bytes rawFrame(std::uint8_t code, const Bytes& payload) {
  // The length goes out most significant byte first: 10000 is 0x2710 and becomes 00 00 27 10.
  Bytes out{code, static_cast<std::uint8_t>(payload.size() >> 24),
            static_cast<std::uint8_t>(payload.size() >> 16),
            static_cast<std::uint8_t>(payload.size() >> 8),
            static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The decoding rule read plainly: append, cut whole frames from the front, keep the rest.
class ReferenceDecoder {
 public:
  std::vector<Frame> feed(std::span<const std::uint8_t> chunk) {
    buf_.insert(buf_.end(), chunk.begin(), chunk.end());
    std::vector<Frame> frames;
    std::size_t position = 0;
    // Five bytes make a header; with fewer the length is not known yet, so the bytes wait for the
    // next call.
    while (buf_.size() - position >= 5) {
      // The bytes are widened to 64 bits so that the shifts cannot overflow an int and the
      // addition below cannot wrap: in 32 bits, 0xFFFFFFFF + 5 would be 4.
      const std::uint64_t length = (std::uint64_t{buf_[position + 1]} << 24) |
                                   (std::uint64_t{buf_[position + 2]} << 16) |
                                   (std::uint64_t{buf_[position + 3]} << 8) | buf_[position + 4];
      // The payload is still incomplete, so the header stays in the buffer too and is read again
      // on the next call.
      if (buf_.size() - position < 5 + length) break;
      const auto start = buf_.begin() + static_cast<std::ptrdiff_t>(position + 5);
      // An unknown kind gives no frame, but position still moves past its payload, which keeps the
      // following frames aligned.
      if (const auto kind = MuxFrame::parseKind(buf_[position])) {
        frames.push_back({*kind, Bytes(start, start + static_cast<std::ptrdiff_t>(length))});
      }
      position += 5 + length;
    }
    // Erasing once after the loop keeps position a valid offset while frames are being cut.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(position));
    return frames;
  }

 private:
  Bytes buf_;
};

std::vector<Frame> feedAll(MuxFrameDecoder& decoder, std::span<const std::uint8_t> stream,
                           const std::vector<std::size_t>& cuts) {
  std::vector<Frame> frames;
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    // Each cut is held between the previous one and the end of the stream. For a 10-byte stream
    // with cuts 1, 3, 7 and 5, the last becomes 7 and gives an empty chunk instead of a negative
    // length.
    const std::size_t end = std::clamp(cut, start, stream.size());
    for (auto& f : decoder.feed(stream.subspan(start, end - start))) frames.push_back(f);
    start = end;
  }
  for (auto& f : decoder.feed(stream.subspan(start))) frames.push_back(f);
  return frames;
}

TEST(MuxProtocol, BuildsTheDocumentedFrames) {
  // Expected bytes read as kind, length, payload. Sizes outside the field are clamped: -5 columns
  // give 0, and 2^32 + 5 rows give 0xFFFFFFFF where truncation would give 5. Search flags add up
  // as 1 for ignore case, 2 for regex and 4 for last command, and their byte counts towards the
  // length, so "ab" has length 3.
  const struct {
    const char* name;
    Bytes frame;
    Bytes expected;
  } rows[] = {
      {"input", ok(MuxFrame::input(bytes("ls"))), bytes({0x01, 0, 0, 0, 2, 0x6C, 0x73})},
      {"input, no keys", ok(MuxFrame::input({})), bytes({0x01, 0, 0, 0, 0})},
      {"resize", MuxFrame::resize(120, 40),
       bytes({0x02, 0, 0, 0, 8, 0, 0, 0, 0x78, 0, 0, 0, 0x28})},
      {"resize, negative columns", MuxFrame::resize(-5, 40),
       bytes({0x02, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0x28})},
      {"resize, rows beyond the field", MuxFrame::resize(1, (std::int64_t{1} << 32) + 5),
       bytes({0x02, 0, 0, 0, 8, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"resize, largest", MuxFrame::resize(0xFFFFFFFF, 0x01020304),
       bytes({0x02, 0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4})},
      {"detach", MuxFrame::detach(300), bytes({0x05, 0, 0, 0, 4, 0, 0, 0x01, 0x2C})},
      {"detach, negative", MuxFrame::detach(-1), bytes({0x05, 0, 0, 0, 4, 0, 0, 0, 0})},
      {"attach, non-sizing", MuxFrame::attach(true), bytes({0x0A, 0, 0, 0, 1, 1})},
      {"attach, sizing", MuxFrame::attach(false), bytes({0x0A, 0, 0, 0, 1, 0})},
      {"search, all flags", ok(MuxFrame::search("ab", true, true, true)),
       bytes({0x06, 0, 0, 0, 3, 0x07, 'a', 'b'})},
      {"search, regex", ok(MuxFrame::search("x", false, true, false)),
       bytes({0x06, 0, 0, 0, 2, 0x02, 'x'})},
      {"search, ignore case", ok(MuxFrame::search("", true, false, false)),
       bytes({0x06, 0, 0, 0, 1, 0x01})},
      {"search, last command, UTF-8", ok(MuxFrame::search("\xC3\xA9", false, false, true)),
       bytes({0x06, 0, 0, 0, 3, 0x04, 0xC3, 0xA9})},
      {"encode", ok(MuxFrame::encode(MuxFrame::Kind::size, bytes({9}))),
       bytes({0x0B, 0, 0, 0, 1, 9})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(row.frame, ElementsAreArray(row.expected));
  }
}

TEST(MuxProtocol, RefusesAPayloadTheLengthFieldCannotCount) {
  // 2^32 bytes reserved but never touched, so no memory is committed for them.
  constexpr std::size_t kSize = std::size_t{1} << 32;
  void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  const auto* data = static_cast<const std::uint8_t*>(map);
  // The largest length four bytes can hold is 2^32 - 1, so this payload is one byte too long. The
  // refusal has to come from the size alone, before any copying.
  const auto input = MuxFrame::input(std::span(data, kSize));
  // The flag byte takes one place: a query of 2^32 - 1 bytes is one too many.
  const auto search = MuxFrame::search(
      std::string_view(reinterpret_cast<const char*>(data), kSize - 1), false, false, false);
  ::munmap(map, kSize);
  // The assertions follow munmap, so one that ends the test early leaves no mapping behind.
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error(), MuxFrame::EncodeError::payloadTooLarge);
  ASSERT_FALSE(search.has_value());
  EXPECT_EQ(search.error(), MuxFrame::EncodeError::payloadTooLarge);
}

TEST(MuxProtocol, KindCodes) {
  // The counter is an int because an 8-bit one could never exceed 255 and the loop would not end.
  for (int code = 0; code <= 255; ++code) {
    const auto kind = MuxFrame::parseKind(static_cast<std::uint8_t>(code));
    EXPECT_EQ(kind.has_value(), code >= 1 && code <= 11) << code;
    if (kind) {
      // toRaw must undo parseKind for each known code.
      EXPECT_EQ(MuxFrame::toRaw(*kind), code);
    }
  }
}

TEST(MuxProtocol, DecoderReturnsAFrameFedByteByByteOnItsLastByte) {
  const Bytes frame = ok(MuxFrame::input(bytes("hello")));
  MuxFrameDecoder decoder;
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    EXPECT_THAT(decoder.feed(std::span(frame).subspan(i, 1)), IsEmpty()) << i;
  }
  // The frame comes out with its own last byte, without waiting for the next header.
  EXPECT_THAT(decoder.feed(std::span(frame).last(1)),
              ElementsAre(Frame{MuxFrame::Kind::input, bytes("hello")}));
  // An empty chunk does not hand the finished frame out again.
  EXPECT_THAT(decoder.feed({}), IsEmpty());
}

TEST(MuxProtocol, DecoderKeepsTheIncompleteTail) {
  Bytes stream = ok(MuxFrame::input(bytes("a")));
  const Bytes second = MuxFrame::resize(80, 24);
  const Bytes third = ok(MuxFrame::search("needle", true, false, false));
  stream.insert(stream.end(), second.begin(), second.end());
  // Six bytes are the third frame's header and its flag byte, so the cut falls inside the payload
  // and the decoder has to hold on to both parts.
  stream.insert(stream.end(), third.begin(), third.begin() + 6);
  MuxFrameDecoder decoder;
  EXPECT_THAT(decoder.feed(stream),
              ElementsAre(Frame{MuxFrame::Kind::input, bytes("a")},
                          Frame{MuxFrame::Kind::resize, Bytes(second.begin() + 5, second.end())}));
  EXPECT_THAT(decoder.feed(std::span(third).subspan(6)),
              ElementsAre(Frame{MuxFrame::Kind::search, Bytes(third.begin() + 5, third.end())}));
}

TEST(MuxProtocol, DecoderSkipsUnknownKindsAndKeepsEmptyPayloads) {
  // Codes 0 and 12 lie just outside the known range of 1 to 11.
  const struct {
    const char* name;
    std::uint8_t code;
    Bytes payload;
  } rows[] = {
      {"kind 0", 0, bytes("xyz")},
      {"kind 12", 12, bytes("xyz")},
      {"kind 255, empty", 255, {}},
      {"kind 200, long", 200, Bytes(10000, 0x01)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes stream = rawFrame(row.code, row.payload);
    // A known frame follows the unknown one and comes out right only if exactly the stated length
    // was skipped.
    const Bytes empty = rawFrame(MuxFrame::toRaw(MuxFrame::Kind::replayEnd), {});
    stream.insert(stream.end(), empty.begin(), empty.end());
    const std::vector<Frame> expected = {{MuxFrame::Kind::replayEnd, {}}};
    MuxFrameDecoder whole;
    EXPECT_EQ(whole.feed(stream), expected);
    // Cuts at 1 and 3 split the first header. For the long row the stream has 10010 bytes, so the
    // middle cut at 5005 falls inside the skipped payload and the skip must carry over between
    // calls.
    MuxFrameDecoder split;
    EXPECT_EQ(feedAll(split, stream, {1, 3, 7, stream.size() / 2}), expected);
  }
}

// The same frames come out however the stream is cut into chunks.
TEST(MuxProtocol, DecoderGivesTheSameFramesForEverySplit) {
  Bytes stream;
  for (const Bytes& frame :
       {ok(MuxFrame::input(bytes("ls\r"))), rawFrame(0, bytes("??")), MuxFrame::resize(80, 24),
        rawFrame(MuxFrame::toRaw(MuxFrame::Kind::replayEnd), {}), MuxFrame::attach(true),
        rawFrame(MuxFrame::toRaw(MuxFrame::Kind::output), bytes("out"))}) {
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ReferenceDecoder reference;
  const auto expected = reference.feed(stream);
  // Six frames go in; the one of kind 0 is dropped. The check also keeps the loops below from
  // comparing against an empty result.
  ASSERT_EQ(expected.size(), 5u);
  // Both cuts may lie at either end or coincide, which covers empty chunks and the undivided
  // stream. The 47-byte stream gives 1176 pairs.
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    for (std::size_t b = a; b <= stream.size(); ++b) {
      MuxFrameDecoder decoder;
      ASSERT_EQ(feedAll(decoder, stream, {a, b}), expected) << "cuts at " << a << " and " << b;
    }
  }
}

// Random streams (unknown kinds, empty and large payloads, runs of one length) in random
// chunks, one byte to several frames long, against the plain reading of the rule, chunk by
// chunk.
TEST(MuxProtocol, DecoderMatchesTheReferenceOnRandomStreams) {
  // The fixed seed gives the same streams on each run, so a failing round can be repeated.
  std::mt19937_64 random(11);
  for (int round = 0; round < 40; ++round) {
    const std::size_t maxChunk = round % 4 == 0   ? 1
                                 : round % 4 == 1 ? 16
                                 : round % 4 == 2 ? 4096
                                                  : 100000;
    // Byte-by-byte rounds keep their large frames smaller, to stay quick.
    const std::size_t large = maxChunk == 1 ? 2000 : 50000;
    Bytes stream;
    std::size_t previous = 0;
    for (int i = 0; i < 60; ++i) {
      // Runs of frames of one length, of any kinds, take the decoder's run path.
      const auto pick = random() % 10;
      // Picks 2 to 4 repeat the last length, so runs form at any size, zero and large included.
      // With large at 50000, pick 1 gives 25000 to 74999 bytes.
      const std::size_t length = pick == 0   ? 0
                                 : pick == 1 ? large / 2 + random() % large
                                 : pick <= 4 ? previous
                                             : random() % 40;
      previous = length;
      Bytes payload(length);
      for (auto& b : payload) b = static_cast<std::uint8_t>(random());
      // Codes run from 0 to 13, so 0, 12 and 13 are unknown and must be skipped.
      const Bytes frame = rawFrame(static_cast<std::uint8_t>(random() % 14), payload);
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    SCOPED_TRACE(round);
    ReferenceDecoder reference;
    // Each form of feed gets a decoder of its own, because each decoder holds the unfinished bytes
    // of its stream: one returns frames, one fills the caller's vector, one calls a visitor.
    MuxFrameDecoder decoder;
    MuxFrameDecoder reusing;
    // Lives across chunks on purpose of the check below: feed must replace what the previous call
    // left, since appended frames would not match.
    std::vector<Frame> kept;
    MuxFrameDecoder visiting;
    for (std::size_t start = 0; start < stream.size();) {
      const std::size_t size =
          std::min<std::size_t>(1 + random() % maxChunk, stream.size() - start);
      const auto chunk = std::span(stream).subspan(start, size);
      const auto expected = reference.feed(chunk);
      // Comparing after each chunk, not at the end, also shows a frame that is delivered late.
      ASSERT_EQ(decoder.feed(chunk), expected) << "chunk at " << start;
      reusing.feed(chunk, kept);
      ASSERT_EQ(kept, expected) << "chunk at " << start;
      std::vector<Frame> visited;
      visiting.feed(chunk, [&](MuxFrame::Kind kind, std::span<const std::uint8_t> payload) {
        // The payload is copied inside the callback, because the span is a view that need not stay
        // valid afterwards.
        visited.push_back({kind, Bytes(payload.begin(), payload.end())});
      });
      ASSERT_EQ(visited, expected) << "chunk at " << start;
      start += size;
    }
  }
}

class MuxDecoderMemory : public ::testing::Test {
 protected:
  // Counting starts after both counters are zeroed, so tests call this once their input is built.
  void count() {
    gLargest = 0;
    gTotal = 0;
    gCounting = true;
  }
  // Stops the counting even when an assertion has ended the test early.
  void TearDown() override { gCounting = false; }
};

// A length field is the peer's word; memory follows the bytes that actually arrived.
TEST_F(MuxDecoderMemory, ReservesNothingAheadOfTheBytes) {
  MuxFrameDecoder decoder;
  // The header announces 0xFFFFFFFF payload bytes, nearly 4 GiB, and 100 follow. A decoder that
  // reserved the announced size would exceed the limit below at once.
  Bytes stream = bytes({0x03, 0xFF, 0xFF, 0xFF, 0xFF});
  stream.resize(stream.size() + 100, 'x');
  count();
  EXPECT_THAT(decoder.feed(stream), IsEmpty());
  // Counting ends before the check, so the framework's own allocations cannot affect it.
  gCounting = false;
  EXPECT_LT(gLargest.load(), 4096u);
}

// A large frame in small chunks is copied about once, not once per chunk.
TEST_F(MuxDecoderMemory, GrowsALargeFrameWithoutRecopyingIt) {
  const Bytes frame = rawFrame(MuxFrame::toRaw(MuxFrame::Kind::output), Bytes(1 << 20, 0x5A));
  MuxFrameDecoder decoder;
  std::vector<Frame> frames;
  count();
  // The frame is 1 MiB plus a 5-byte header, so 4096-byte chunks take 257 calls, the last carrying
  // 5 bytes.
  for (std::size_t start = 0; start < frame.size(); start += 4096) {
    decoder.feed(std::span(frame).subspan(start, std::min<std::size_t>(4096, frame.size() - start)),
                 frames);
  }
  gCounting = false;
  // feed replaces the vector's contents on each call. The last chunk completes the frame, so it is
  // still there after the loop.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.size(), std::size_t{1} << 20);
  // Growth by doubling asks for about twice the final size in total, which fits below 3 MiB. A new
  // exact-size buffer for each chunk would add up to about 128 MiB.
  EXPECT_LT(gTotal.load(), std::size_t{3} << 20);
}

}  // namespace
}  // namespace vesk
