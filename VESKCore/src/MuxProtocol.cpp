#include <vesk/core/MuxProtocol.hpp>

#include <algorithm>

namespace vesk {
namespace {

void appendBigEndian32(Bytes& out, std::uint64_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

std::uint64_t readBigEndian32(const std::uint8_t* p) {
  return (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) |
         std::uint64_t{p[3]};
}

std::uint64_t clampToField(std::int64_t value) {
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
    case Kind::input: return "input";
    case Kind::resize: return "resize";
    case Kind::output: return "output";
    case Kind::cwd: return "cwd";
    case Kind::detach: return "detach";
    case Kind::search: return "search";
    case Kind::searchResult: return "searchResult";
    case Kind::replayEnd: return "replayEnd";
    case Kind::outputZ: return "outputZ";
    case Kind::attach: return "attach";
    case Kind::size: return "size";
  }
  return "unknown";
}

std::string_view describe(EncodeError error) {
  switch (error) {
    case EncodeError::payloadTooLarge: return "payload longer than 4294967295 bytes";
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
  if (query.size() >= maxPayload) return std::unexpected(EncodeError::payloadTooLarge);
  Bytes payload;
  payload.reserve(1 + query.size());
  payload.push_back(static_cast<std::uint8_t>((ignoreCase ? searchIgnoreCase : 0) |
                                              (regex ? searchRegex : 0) |
                                              (lastCommand ? searchLastCommand : 0)));
  payload.insert(payload.end(), query.begin(), query.end());
  return frameOf(Kind::search, payload);
}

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

// Whole frames inside the chunk are taken straight from it; only the tail of a frame still
// incomplete at the end of a chunk is kept, so each byte is looked at once.
void MuxFrameDecoder::feed(std::span<const std::uint8_t> chunk, std::vector<Frame>& frames) {
  std::size_t count = 0;
  const std::uint8_t* p = chunk.data();
  std::size_t left = chunk.size();
  while (left > 0) {
    if (headLength_ == MuxFrame::headerSize) {
      // A body in progress: take what this chunk has of it.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, left));
      if (keep_) body_.insert(body_.end(), p, p + take);
      p += take;
      left -= take;
      remaining_ -= take;
      if (remaining_ == 0) {
        if (keep_) {
          if (count < frames.size()) {
            frames[count].kind = *MuxFrame::parseKind(head_[0]);
            std::swap(frames[count].payload, body_);  // body_ inherits a buffer to refill
          } else {
            frames.push_back({*MuxFrame::parseKind(head_[0]), std::move(body_)});
            body_ = Bytes();
          }
          body_.clear();
          ++count;
        }
        headLength_ = 0;
      }
      continue;
    }
    if (headLength_ == 0 && left >= MuxFrame::headerSize) {
      // Length in 64 bits: 5 + a length near 2^32 must not wrap.
      const std::uint64_t length = readBigEndian32(p + 1);
      if (MuxFrame::headerSize + length <= left) {
        const auto size = static_cast<std::size_t>(length);
        if (const auto kind = MuxFrame::parseKind(p[0])) {
          emit(frames, count, *kind, std::span(p + MuxFrame::headerSize, size));
        }
        p += MuxFrame::headerSize + size;
        left -= MuxFrame::headerSize + size;
        continue;
      }
    }
    // The head of a frame, possibly itself split.
    const std::size_t take = std::min(MuxFrame::headerSize - headLength_, left);
    std::copy_n(p, take, head_.begin() + static_cast<std::ptrdiff_t>(headLength_));
    headLength_ += take;
    p += take;
    left -= take;
    if (headLength_ == MuxFrame::headerSize) startBody(frames, count);
  }
  frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(count), frames.end());
}

void MuxFrameDecoder::startBody(std::vector<Frame>& frames, std::size_t& count) {
  remaining_ = readBigEndian32(head_.data() + 1);
  const auto kind = MuxFrame::parseKind(head_[0]);
  keep_ = kind.has_value();
  body_.clear();
  if (remaining_ == 0) {
    if (kind) emit(frames, count, *kind, {});
    headLength_ = 0;
  }
}

void MuxFrameDecoder::emit(std::vector<Frame>& frames, std::size_t& count, MuxFrame::Kind kind,
                           std::span<const std::uint8_t> payload) {
  if (count < frames.size()) {
    frames[count].kind = kind;
    frames[count].payload.assign(payload.begin(), payload.end());
  } else {
    frames.push_back({kind, Bytes(payload.begin(), payload.end())});
  }
  ++count;
}

}  // namespace vesk
