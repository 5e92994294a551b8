#pragma once

// SFTP version 3 packets (draft-ietf-secsh-filexfer-02), pure: build requests, cut replies
// out of a byte stream, read their fields. No I/O.

#include <vesk/protocol/Bytes.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::detail::sftp {

enum Type : std::uint8_t {
  init = 1,
  version = 2,
  open = 3,
  close = 4,
  read = 5,
  write = 6,
  lstat = 7,
  fstat = 8,
  setstat = 9,
  fsetstat = 10,
  opendir = 11,
  readdir = 12,
  remove = 13,
  mkdir = 14,
  rename = 18,
  status = 101,
  handle = 102,
  data = 103,
  name = 104,
  attrs = 105,
  extended = 200,
  extendedReply = 201,
};

enum Status : std::uint32_t {
  ok = 0,
  eof = 1,
  noSuchFile = 2,
  permissionDenied = 3,
  failure = 4,
  badMessage = 5,
  noConnection = 6,
  connectionLost = 7,
  opUnsupported = 8,
};

enum OpenFlag : std::uint32_t {
  openRead = 0x01,
  openWrite = 0x02,
  openCreate = 0x08,
  openTruncate = 0x10,
};

enum AttrFlag : std::uint32_t {
  attrSize = 0x01,
  attrUidGid = 0x02,
  attrPermissions = 0x04,
  attrTimes = 0x08,
  attrExtended = 0x80000000,
};

// A reply larger than this is a protocol fault: OpenSSH's server sends at most 256 KiB of
// data per message, and a directory page is far smaller.
inline constexpr std::uint32_t maxPacket = 1024 * 1024;

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
};

class Writer {
 public:
  explicit Writer(Type type) {
    bytes_.resize(4);
    u8(type);
  }
  Writer& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Writer& u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(std::uint8_t(v >> shift));
    return *this;
  }
  Writer& u64(std::uint64_t v) {
    u32(std::uint32_t(v >> 32));
    return u32(std::uint32_t(v));
  }
  Writer& str(std::span<const std::uint8_t> s) {
    u32(std::uint32_t(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Writer& str(std::string_view s) {
    return str(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  // The finished packet with its length in front.
  Bytes take() {
    const auto length = std::uint32_t(bytes_.size() - 4);
    for (int i = 0; i < 4; ++i) bytes_[std::size_t(i)] = std::uint8_t(length >> (24 - 8 * i));
    return std::move(bytes_);
  }

 private:
  Bytes bytes_;
};

// Reads fields front to back; any read past the end leaves ok() false and yields zeros.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ >= bytes_.size(); }
  std::uint8_t u8() {
    if (!need(1)) return 0;
    return bytes_[pos_++];
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | bytes_[pos_++];
    return v;
  }
  std::uint64_t u64() {
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  std::span<const std::uint8_t> bytes() {
    const auto length = u32();
    if (!need(length)) return {};
    auto out = bytes_.subspan(pos_, length);
    pos_ += length;
    return out;
  }
  std::string str() {
    const auto b = bytes();
    return std::string(b.begin(), b.end());
  }
  Attrs attrs() {
    Attrs a;
    const auto flags = u32();
    if (flags & attrSize) a.size = u64();
    if (flags & attrUidGid) {
      u32();
      u32();
    }
    if (flags & attrPermissions) a.permissions = u32();
    if (flags & attrTimes) {
      a.atime = u32();
      a.mtime = u32();
    }
    if (flags & attrExtended) {
      // Each pair is two strings; the count is bounded by the packet itself.
      for (auto count = u32(); count > 0 && ok_; --count) {
        bytes();
        bytes();
      }
    }
    return a;
  }

 private:
  bool need(std::size_t n) {
    if (!ok_ || bytes_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Cuts whole packets (type byte and body, without the length) from a growing buffer.
class Framer {
 public:
  void append(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  // The next whole packet, or nothing yet; fault() once a length is out of bounds.
  std::optional<Bytes> next() {
    if (fault_ || buffer_.size() - start_ < 4) return std::nullopt;
    const auto* p = buffer_.data() + start_;
    const std::uint32_t length = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                                 std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
    if (length == 0 || length > maxPacket) {
      fault_ = true;
      return std::nullopt;
    }
    if (buffer_.size() - start_ - 4 < length) return std::nullopt;
    Bytes packet(p + 4, p + 4 + length);
    start_ += 4 + length;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    } else if (start_ > 1024 * 1024) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
      start_ = 0;
    }
    return packet;
  }
  bool fault() const { return fault_; }
  void clear() {
    buffer_.clear();
    start_ = 0;
    fault_ = false;
  }

 private:
  Bytes buffer_;
  std::size_t start_ = 0;
  bool fault_ = false;
};

inline std::string statusText(std::uint32_t code) {
  switch (code) {
    case ok:
      return "ok";
    case eof:
      return "end of file";
    case noSuchFile:
      return "no such file";
    case permissionDenied:
      return "permission denied";
    case failure:
      return "failure";
    case badMessage:
      return "bad message";
    case noConnection:
      return "no connection";
    case connectionLost:
      return "connection lost";
    case opUnsupported:
      return "operation unsupported";
    default:
      return "status " + std::to_string(code);
  }
}

}  // namespace vesk::detail::sftp
