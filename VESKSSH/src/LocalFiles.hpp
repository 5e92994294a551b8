#pragma once

// Where an upload's bytes come from and where a download's go: memory, or a local file read
// and written in place, so memory stays bounded whatever the size.

#include <vesk/core/SSHTransport.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace vesk::detail::libssh {

inline std::string errnoText(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// A source of upload data read at any offset: memory or a local file.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` completely from `offset`, or says why it could not.
  virtual std::optional<UploadFileError> read(std::uint64_t offset,
                                              std::span<std::uint8_t> out) = 0;
  // Why the source is no longer what it was when opened (a local file written to since),
  // or nothing.
  virtual std::optional<std::string> changed() { return std::nullopt; }
};

// The SHA-256 of the first `length` bytes of `source` (64 hex digits), or nothing when they
// cannot be read.
std::optional<std::string> prefixDigest(Source& source, std::uint64_t length);

class MemorySource final : public Source {
 public:
  explicit MemorySource(Bytes data) : data_(std::move(data)) {}
  std::uint64_t size() const override { return data_.size(); }
  std::optional<UploadFileError> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::memcpy(out.data(), data_.data() + offset, out.size());
    return std::nullopt;
  }

 private:
  Bytes data_;
};

// Where downloaded bytes go: memory, or a local side file.
class Sink {
 public:
  virtual ~Sink() = default;
  // How many bytes an earlier transfer left in the sink (to be checked against the server
  // before they are kept); 0: none.
  virtual std::uint64_t held() = 0;
  // The SHA-256 of the first `length` bytes held (64 hex digits); nothing when they cannot
  // be read.
  virtual std::optional<std::string> heldDigest(std::uint64_t length) = 0;
  // Whether the sink holds `remote` at `offset`.
  virtual bool holds(std::uint64_t offset, std::span<const std::uint8_t> remote) = 0;
  // Reading starts at `from`: anything after it is dropped. Fails with a one-line reason.
  virtual std::optional<std::string> begin(std::uint64_t from, std::uint64_t size) = 0;
  // How far requests may reach, given `window` bytes of requests in flight.
  virtual std::uint64_t reach(std::uint64_t window) const = 0;
  // Bytes at `offset`; replies come in any order but never overlap.
  virtual std::optional<std::string> put(std::uint64_t offset, std::span<const std::uint8_t>) = 0;
  // The file ended at `end`: everything before it has been put.
  virtual std::optional<std::string> finish(std::uint64_t end) = 0;
};

class MemorySink final : public Sink {
 public:
  std::uint64_t held() override { return 0; }
  std::optional<std::string> heldDigest(std::uint64_t) override { return std::nullopt; }
  bool holds(std::uint64_t, std::span<const std::uint8_t>) override { return false; }
  std::optional<std::string> begin(std::uint64_t, std::uint64_t size) override {
    // The size is the server's word: the buffer grows with what arrives.
    data.reserve(std::size_t(std::min<std::uint64_t>(size, 1ull << 30)));
    return std::nullopt;
  }
  std::uint64_t reach(std::uint64_t) const override { return ~std::uint64_t(0); }
  std::optional<std::string> put(std::uint64_t offset,
                                 std::span<const std::uint8_t> bytes) override {
    const auto stop = std::size_t(offset + bytes.size());
    if (data.size() < stop) data.resize(stop);
    std::memcpy(data.data() + offset, bytes.data(), bytes.size());
    return std::nullopt;
  }
  std::optional<std::string> finish(std::uint64_t end) override {
    data.resize(std::size_t(std::min<std::uint64_t>(end, data.size())));
    return std::nullopt;
  }

  Bytes data;
};

// The local file `local` read chunk by chunk; a file that is not a regular file (a pipe) is
// read whole first. Fails with the read error when it cannot be opened or read.
std::expected<std::unique_ptr<Source>, LocalReadError> openFileSource(
    const std::filesystem::path& local);

// The side file `side` (created 0600; refused when it is a link or not a regular file),
// written only at the end of what it holds, so it is a prefix of the remote file at every
// moment. Fails with a one-line reason.
std::expected<std::shared_ptr<Sink>, std::string> openSideFile(const std::filesystem::path& side);

}  // namespace vesk::detail::libssh
