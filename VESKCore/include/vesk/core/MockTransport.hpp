#pragma once

// An SSHTransport with no network: a flat in-memory table of remote entries and contents,
// a record of every byte sent to the shell, and scripted connection failures and drops.
// Every operation completes without suspending.

#include <vesk/core/SSHTransport.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

class MockTransport final : public SSHTransport {
 public:
  struct Size {
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    bool operator==(const Size&) const = default;
  };

  // Keys are paths after normalisation (see normalize). The table is flat: directories are
  // entries of kind directory and a child needs no parent entry.
  std::map<std::string, SFTPEntry> files;
  // Contents of the file entries; download reads only this table.
  std::map<std::string, Bytes> fileContents;
  // Returned once by the next connect, then cleared.
  std::optional<TransportError> failNextConnect;
  // Returned by every connect while set; takes precedence over failNextConnect.
  std::optional<TransportError> failAllConnects;

  MockTransport() = default;

  bool hasShell() const { return hasShell_; }
  // Every byte written to the shell, in order.
  const Bytes& sent() const { return sent_; }
  // connect calls, failed ones included.
  std::int64_t connectCount() const { return connectCount_; }
  // The size given by the last openShell or resize.
  const std::optional<Size>& lastSize() const { return lastSize_; }

  // Drops the connection at once, as disconnect does.
  void simulateDrop();
  // Delivers `bytes` to onOutput as shell output, when a handler is set.
  void emit(std::span<const std::uint8_t> bytes);
  // Creates or replaces a file entry (kind file, mode 0644, size of `contents`), connected
  // or not.
  void addFile(std::string_view path, Bytes contents);
  // Creates or replaces a directory entry (size 0, mode 0755).
  void addDirectory(std::string_view path);

  // A path longer than one character that ends in "/" loses that one slash.
  static std::string normalize(std::string_view path);

  bool isConnected() const override { return connected_; }
  const OutputHandler& onOutput() const override { return onOutput_; }
  void setOnOutput(OutputHandler handler) override { onOutput_ = std::move(handler); }
  asio::awaitable<std::expected<void, TransportError>> connect(SSHConfig config) override;
  asio::awaitable<void> disconnect() override;
  asio::awaitable<std::expected<void, TransportError>> openShell(std::string termType,
                                                                 std::int64_t cols,
                                                                 std::int64_t rows) override;
  asio::awaitable<std::expected<void, TransportError>> send(Bytes data) override;
  asio::awaitable<std::expected<void, TransportError>> resize(std::int64_t cols,
                                                              std::int64_t rows) override;
  asio::awaitable<std::expected<std::optional<SFTPEntry>, TransportError>> stat(
      std::string path) override;
  // Entries whose path is directly below the normalised `path`, sorted by path.
  asio::awaitable<std::expected<std::vector<SFTPEntry>, TransportError>> list(
      std::string path) override;
  // Replaces any entry at the path; `resume` is not looked at; progress gets 1.0 once, after
  // the contents are stored.
  using SSHTransport::upload;
  asio::awaitable<std::expected<void, TransportError>> upload(Bytes data, std::string path,
                                                              bool resume,
                                                              Progress progress) override;
  // A path absent from fileContents (a directory included) fails with sftp
  // "no such file: <path>".
  asio::awaitable<std::expected<Bytes, TransportError>> download(std::string path,
                                                                 Progress progress) override;

 private:
  bool connected_ = false;
  bool hasShell_ = false;
  OutputHandler onOutput_;
  Bytes sent_;
  std::int64_t connectCount_ = 0;
  std::optional<Size> lastSize_;
};

}  // namespace vesk
