/*
 * Builds and splits binary frames made of a kind byte, a four-byte big-endian payload length and
 * the payload. The builders all end in frameOf; encode and search check the length first, while
 * resize, detach and attach have small fixed payloads and cannot fail that way. On the receiving
 * side, feed accepts a stream cut at arbitrary points, because takeHead and takeBody keep the
 * unfinished header and body in members between calls. A decoder therefore has to see the bytes of
 * one stream, in order.
 */
#include <vesk/core/MuxProtocol.hpp>

#include <algorithm>

namespace vesk {
namespace {

// Writes only the low 32 bits, so a larger value would be cut silently; callers bound it first.
void appendBigEndian32(Bytes& out, std::uint64_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

std::uint64_t clampToField(std::int64_t value) {
  // The sign test must come before the cast: -1 would turn into a huge unsigned value and clamp to
  // maxPayload instead of 0.
  if (value < 0) return 0;
  return std::min(static_cast<std::uint64_t>(value), MuxFrame::maxPayload);
}

Bytes frameOf(MuxFrame::Kind kind, std::span<const std::uint8_t> payload) {
  Bytes frame;
  frame.reserve(MuxFrame::headerSize + payload.size());
  frame.push_back(MuxFrame::toRaw(kind));
  appendBigEndian32(frame, payload.size());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace

namespace MuxFrame {

std::string_view toString(Kind kind) {
  switch (kind) {
    case Kind::input:
      return "input";
    case Kind::resize:
      return "resize";
    case Kind::output:
      return "output";
    case Kind::cwd:
      return "cwd";
    case Kind::detach:
      return "detach";
    case Kind::search:
      return "search";
    case Kind::searchResult:
      return "searchResult";
    case Kind::replayEnd:
      return "replayEnd";
    case Kind::outputZ:
      return "outputZ";
    case Kind::attach:
      return "attach";
    case Kind::size:
      return "size";
  }
  return "unknown";
}

std::string_view describe(EncodeError error) {
  switch (error) {
    case EncodeError::payloadTooLarge:
      return "payload longer than 4294967295 bytes";
  }
  return "unknown encode error";
}

std::expected<Bytes, EncodeError> encode(Kind kind, std::span<const std::uint8_t> payload) {
  if (payload.size() > maxPayload) return std::unexpected(EncodeError::payloadTooLarge);
  return frameOf(kind, payload);
}

std::expected<Bytes, EncodeError> input(std::span<const std::uint8_t> keys) {
  return encode(Kind::input, keys);
}

std::expected<Bytes, EncodeError> search(std::string_view query, bool ignoreCase, bool regex,
                                         bool lastCommand) {
  // Uses >= because the flag byte takes one byte of the payload: a query of exactly maxPayload
  // bytes would be one too long.
  if (query.size() >= maxPayload) return std::unexpected(EncodeError::payloadTooLarge);
  Bytes payload;
  payload.reserve(1 + query.size());
  payload.push_back(static_cast<std::uint8_t>((ignoreCase ? searchIgnoreCase : 0) |
                                              (regex ? searchRegex : 0) |
                                              (lastCommand ? searchLastCommand : 0)));
  payload.insert(payload.end(), query.begin(), query.end());
  return frameOf(Kind::search, payload);
}

// The payload is eight bytes, columns first: 80 by 24 gives 00 00 00 50 00 00 00 18.
Bytes resize(std::int64_t cols, std::int64_t rows) {
  Bytes payload;
  appendBigEndian32(payload, clampToField(cols));
  appendBigEndian32(payload, clampToField(rows));
  return frameOf(Kind::resize, payload);
}

Bytes detach(std::int64_t graceSeconds) {
  Bytes payload;
  appendBigEndian32(payload, clampToField(graceSeconds));
  return frameOf(Kind::detach, payload);
}

Bytes attach(bool nonSizing) {
  const std::uint8_t flag = nonSizing ? 1 : 0;
  return frameOf(Kind::attach, std::span(&flag, 1));
}

}  // namespace MuxFrame

std::vector<MuxFrameDecoder::Frame> MuxFrameDecoder::feed(std::span<const std::uint8_t> chunk) {
  std::vector<Frame> frames;
  feed(chunk, frames);
  return frames;
}

// Overwrites the caller's list from the front so that old payload buffers are reused; count is the
// number of slots filled by this call. Earlier frames in the list do not survive.
void MuxFrameDecoder::feed(std::span<const std::uint8_t> chunk, std::vector<Frame>& frames) {
  std::size_t count = 0;
  auto whole = [&](MuxFrame::Kind kind, std::span<const std::uint8_t> payload) {
    if (count < frames.size()) {
      frames[count].kind = kind;
      frames[count].payload.assign(payload.begin(), payload.end());
    } else {
      frames.push_back({kind, Bytes(payload.begin(), payload.end())});
    }
    ++count;
  };
  // An assembled body moves into the list; body_ takes the old payload's buffer to refill.
  auto kept = [&](MuxFrame::Kind kind, Bytes& body) {
    if (count < frames.size()) {
      frames[count].kind = kind;
      std::swap(frames[count].payload, body);
    } else {
      frames.push_back({kind, std::move(body)});
    }
    // After the swap, body holds an old payload, and after the move its content is unspecified;
    // clearing makes it empty in both cases.
    body.clear();
    ++count;
  };
  decode(chunk, whole, kept);
  // Cuts off leftovers: with five old frames and two new ones, the last three go.
  frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(count), frames.end());
}

void MuxFrameDecoder::takeHead(const std::uint8_t*& p, std::size_t& left) {
  // Takes no more than the header still lacks: with 3 of 5 bytes held and 10 left, it takes 2 and
  // leaves 8 for the body.
  const std::size_t take = std::min(MuxFrame::headerSize - headLength_, left);
  std::copy_n(p, take, head_.begin() + static_cast<std::ptrdiff_t>(headLength_));
  headLength_ += take;
  p += take;
  left -= take;
  if (headLength_ == MuxFrame::headerSize) {
    remaining_ = lengthAt(head_.data() + 1);
    // The body of an unknown kind is still counted down through remaining_ but not stored, so the
    // next header is found at the right place.
    keep_ = MuxFrame::parseKind(head_[0]).has_value();
    body_.clear();
  }
}

void MuxFrameDecoder::takeBody(const std::uint8_t*& p, std::size_t& left) {
  // The minimum is taken in 64 bits and cannot exceed left, so the cast back to size_t loses
  // nothing.
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, left));
  // Grows with what arrived, geometrically, so a large frame is not recopied per chunk.
  if (keep_) body_.insert(body_.end(), p, p + take);
  p += take;
  left -= take;
  remaining_ -= take;
}

}  // namespace vesk
