#pragma once

// Mux frames: the traffic of one terminal over a single byte stream as type-length-value
// frames (one kind byte, a 4-byte big-endian payload length, the payload). This library
// builds five kinds and decodes every kind.

#include <vesk/protocol/Bytes.hpp>

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vesk {

namespace MuxFrame {

enum class Kind : std::uint8_t {
  input = 1,   // keystroke bytes
  resize = 2,  // columns then rows, 4 bytes big-endian each
  output = 3,
  cwd = 4,
  detach = 5,  // grace period in seconds, 4 bytes big-endian
  search = 6,  // one flag byte, then the query in UTF-8
  searchResult = 7,
  replayEnd = 8,
  outputZ = 9,
  attach = 10,  // one byte: 1 for a non-sizing attach, 0 otherwise
  size = 11,
};

// The wire code of a kind, and back: 0 and codes above 11 are no kind.
constexpr std::uint8_t toRaw(Kind kind) { return static_cast<std::uint8_t>(kind); }
constexpr bool isKind(std::uint8_t code) {
  return static_cast<std::uint8_t>(code - toRaw(Kind::input)) < toRaw(Kind::size);
}
constexpr std::optional<Kind> parseKind(std::uint8_t code) {
  if (!isKind(code)) return std::nullopt;
  return static_cast<Kind>(code);
}
std::string_view toString(Kind kind);

inline constexpr std::size_t headerSize = 5;
// The length field is 32 bits wide; so are the integers of resize and detach.
inline constexpr std::uint64_t maxPayload = 0xFFFF'FFFF;

// Bits of the search flag byte.
inline constexpr std::uint8_t searchIgnoreCase = 0x01;
inline constexpr std::uint8_t searchRegex = 0x02;
inline constexpr std::uint8_t searchLastCommand = 0x04;

enum class EncodeError {
  payloadTooLarge,  // the payload has more bytes than the length field can count
};

std::string_view describe(EncodeError error);

// The complete frame. A payload longer than the length field can count is refused, never
// written with a wrapped length.
std::expected<Bytes, EncodeError> encode(Kind kind, std::span<const std::uint8_t> payload);
std::expected<Bytes, EncodeError> input(std::span<const std::uint8_t> keys);
std::expected<Bytes, EncodeError> search(std::string_view query, bool ignoreCase, bool regex,
                                         bool lastCommand);

// Negative integers are written as 0; integers above 4294967295 (which the field cannot
// hold) are written as 4294967295.
Bytes resize(std::int64_t cols, std::int64_t rows);
Bytes detach(std::int64_t graceSeconds);
Bytes attach(bool nonSizing);

}  // namespace MuxFrame

// Cuts a byte stream, delivered in chunks of any size, back into frames. A frame split across
// any number of chunks comes out once, complete, from the call that delivers its last byte.
// Frames of unknown kinds are skipped whole by their length; there is no resynchronisation,
// so a corrupted length makes the decoder wait for that many bytes. It never fails.
//
// Each call costs in proportion to its chunk: whole frames are read straight from the chunk,
// and only a frame still incomplete at its end is kept. Its bytes are kept as they arrive
// (never reserved ahead from a length field), and those of an unknown kind not at all.
class MuxFrameDecoder {
 public:
  struct Frame {
    MuxFrame::Kind kind = MuxFrame::Kind::input;
    Bytes payload;
    bool operator==(const Frame&) const = default;
  };

  // The frames completed by `chunk`, in stream order.
  std::vector<Frame> feed(std::span<const std::uint8_t> chunk);

  // The same, written over `frames` (whose old contents are dropped); the payload buffers of
  // the frames already there are reused, so a caller that keeps one list allocates little.
  void feed(std::span<const std::uint8_t> chunk, std::vector<Frame>& frames);

  // The same without copies: calls `onFrame(kind, payload)` for each frame completed by
  // `chunk`, in stream order. `payload` points into `chunk` or into the decoder and is valid
  // only during the call; `onFrame` must not feed this decoder.
  template <class OnFrame>
    requires std::invocable<OnFrame&, MuxFrame::Kind, std::span<const std::uint8_t>>
  void feed(std::span<const std::uint8_t> chunk, OnFrame&& onFrame) {
    decode(chunk, onFrame, [&onFrame](MuxFrame::Kind kind, Bytes& body) {
      onFrame(kind, std::span<const std::uint8_t>(body));
    });
  }

 private:
  static std::uint64_t lengthAt(const std::uint8_t* p) {
    return (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) |
           std::uint64_t{p[3]};
  }

  // `whole(kind, span)` for a frame read straight from the chunk, `kept(kind, body)` for one
  // assembled in body_ (which the callee may take over).
  template <class Whole, class Kept>
  void decode(std::span<const std::uint8_t> chunk, Whole& whole, Kept&& kept);
  void takeHead(const std::uint8_t*& p, std::size_t& left);
  void takeBody(const std::uint8_t*& p, std::size_t& left);

  std::array<std::uint8_t, MuxFrame::headerSize> head_{};
  std::size_t headLength_ = 0;   // bytes of head_ received; 0 between frames
  std::uint64_t remaining_ = 0;  // body bytes still to come, once the head is complete
  bool keep_ = false;            // the body in progress belongs to a known kind
  Bytes body_;                   // body bytes received so far, when kept
};

template <class Whole, class Kept>
void MuxFrameDecoder::decode(std::span<const std::uint8_t> chunk, Whole& whole, Kept&& kept) {
  const std::uint8_t* p = chunk.data();
  std::size_t left = chunk.size();
  if (headLength_ != 0) {
    // Finish the frame an earlier chunk left incomplete.
    if (headLength_ < MuxFrame::headerSize) {
      takeHead(p, left);
      if (headLength_ < MuxFrame::headerSize) return;
    }
    takeBody(p, left);
    if (remaining_ != 0) return;
    if (keep_) kept(static_cast<MuxFrame::Kind>(head_[0]), body_);
    headLength_ = 0;
  }
  // Positions as integers: kept in registers (p and left have their addresses taken), and
  // 5 + a length near 2^32 is added in 64 bits without wrapping or forming a wild pointer.
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t end = base + left;
  std::uintptr_t at = base;
  // The length field of the frame at `place`, as stored.
  const auto fieldAt = [](std::uintptr_t place) {
    std::uint32_t field = 0;
    std::memcpy(&field, reinterpret_cast<const std::uint8_t*>(place) + 1, sizeof field);
    return field;
  };
  while (end - at >= MuxFrame::headerSize) {
    const std::uint32_t field = fieldAt(at);
    const std::uint64_t size =
        MuxFrame::headerSize +
        (std::endian::native == std::endian::little ? std::byteswap(field) : field);
    if (size > end - at) break;
    // Frames of one size tend to come in runs. Within a run the next frame's place is known
    // before its length is read, so the reads do not wait on one another as they would when
    // each place came from the length before it; each length is only compared with the run's.
    const std::uintptr_t last = end - size;  // the last place where a whole frame still fits
    do {
      const auto* frame = reinterpret_cast<const std::uint8_t*>(at);
      if (MuxFrame::isKind(frame[0])) {
        whole(static_cast<MuxFrame::Kind>(frame[0]),
              std::span<const std::uint8_t>(frame + MuxFrame::headerSize,
                                            static_cast<std::size_t>(size - MuxFrame::headerSize)));
      }
      at += size;
    } while (at <= last && fieldAt(at) == field);
  }
  p += at - base;
  left -= at - base;
  if (left != 0) {
    // The start of a frame that the next chunks complete.
    takeHead(p, left);
    if (headLength_ == MuxFrame::headerSize) takeBody(p, left);
  }
}

}  // namespace vesk
