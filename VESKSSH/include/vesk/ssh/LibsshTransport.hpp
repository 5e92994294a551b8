#pragma once

// SSHTransport on libssh: one SSH connection carrying one shell on a pseudo-terminal and an
// SFTP (version 3) client of our own on a second channel, so that many SFTP requests stay
// in flight at once.
//
// Threads: each transport owns one I/O thread, started on the first connect, which alone
// touches libssh. Operations queue work for it and suspend; their completions, their
// progress reports and the shell output are posted back to the caller's executor (the
// shell output to the executor of the coroutine that opened the shell), so nothing runs on
// the I/O thread but libssh. Operations may be called from several holders and executors at
// once. The executor that opened the shell must outlive the shell (disconnect or destroy the
// transport first); the transport must outlive every operation it runs.
//
// Cancellation: upload, uploadFile, download and downloadFile stop at the next chunk when the
// awaiting coroutine's cancellation slot fires, and fail with `canceled`.

#include <vesk/core/SSHTransport.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

class LibsshTransport final : public SSHTransport {
 public:
  struct Options {
    // Bounds the TCP connect and, separately, the SSH handshake and each authentication.
    std::chrono::milliseconds connectTimeout{10000};
    // An idle connection sends an SSH ignore message this often, and a peer that has not
    // acknowledged data for deadPeerTimeout (TCP_USER_TIMEOUT) is taken as gone.
    std::chrono::milliseconds keepaliveInterval{15000};
    std::chrono::milliseconds deadPeerTimeout{30000};
    // Where Auth::Auto looks for the user's default keys; absent: ~/.ssh.
    std::optional<std::filesystem::path> defaultKeyDirectory;
    // The agent socket for Auth::Agent and Auth::Auto; absent: SSH_AUTH_SOCK at connect.
    std::optional<std::string> agentSocket;
    // SFTP data per request and requests kept in flight per transfer.
    std::size_t chunkSize = 64 * 1024;
    std::size_t requestsInFlight = 32;
  };

  // The key of a server that is not in the known-hosts file, as offered at the last connect
  // that failed for that reason.
  struct UnknownHostKey {
    std::string host;
    std::int64_t port = 0;
    std::string type;         // "ssh-ed25519", ...
    std::string fingerprint;  // "SHA256:" and the unpadded base64 digest
    std::string publicKey;    // base64 of the key blob
    std::string knownHostsPath;
    bool operator==(const UnknownHostKey&) const = default;
  };

  LibsshTransport();
  explicit LibsshTransport(Options options);
  // Drops the connection and stops the I/O thread; operations still waiting fail with
  // notConnected.
  ~LibsshTransport() override;

  bool isConnected() const override;
  const OutputHandler& onOutput() const override { return onOutput_->handler; }
  // Call it on the executor that opens the shell (output is delivered there).
  void setOnOutput(OutputHandler handler) override { onOutput_->handler = std::move(handler); }

  // The host key is checked against config.knownHostsPath (default ~/.ssh/known_hosts;
  // hashed entries and [host]:port entries count): a different key is hostKeyMismatch, no
  // key at all fails with sftp naming the key's type and SHA256 fingerprint, and the key is
  // kept for unknownHostKey/trustHostKey. Auth: a key file that cannot be read or unlocked,
  // no agent or an agent without keys, and Secure Enclave keys (none on this platform) are
  // authUnavailable; Auto tries the agent, then the unencrypted default keys, and is
  // authUnavailable when it had nothing to offer. Connecting again drops the old connection.
  asio::awaitable<std::expected<void, TransportError>> connect(SSHConfig config) override;
  asio::awaitable<void> disconnect() override;
  asio::awaitable<std::expected<void, TransportError>> openShell(std::string termType,
                                                                 std::int64_t cols,
                                                                 std::int64_t rows) override;
  asio::awaitable<std::expected<void, TransportError>> send(Bytes data) override;
  // noShell when connected without a shell.
  asio::awaitable<std::expected<void, TransportError>> resize(std::int64_t cols,
                                                              std::int64_t rows) override;
  // Symlinks are reported as such (not followed).
  asio::awaitable<std::expected<std::optional<SFTPEntry>, TransportError>> stat(
      std::string path) override;
  asio::awaitable<std::expected<std::vector<SFTPEntry>, TransportError>> list(
      std::string path) override;
  // Writes `path` + SFTPPath::partSuffix, then renames it over `path`, so an interrupted
  // transfer never leaves a partial file at `path`; the side file stays for a later resume.
  // With `resume`, an existing side file no longer than `data` whose first and last
  // chunks match is continued from its end; anything else starts again.
  using SSHTransport::upload;
  asio::awaitable<std::expected<void, TransportError>> upload(Bytes data, std::string path,
                                                              bool resume,
                                                              Progress progress) override;
  // As upload without resume, the new file given exactly `mode` (permission bits) before
  // any data goes in, so a private file is never readable by others, not even for a moment.
  asio::awaitable<std::expected<void, TransportError>> uploadWithMode(Bytes data, std::string path,
                                                                      std::uint32_t mode);
  // As upload, reading the local file chunk by chunk as the server takes it, so memory
  // stays bounded whatever the size. A file that cannot be opened fails with
  // LocalReadError before anything is sent; a read failure later fails with LocalReadError
  // too, with only the side file written. A file that is not a regular file (a pipe) is
  // read whole first.
  asio::awaitable<std::expected<void, UploadFileError>> uploadFile(std::filesystem::path local,
                                                                   std::string path, bool resume,
                                                                   Progress progress) override;
  asio::awaitable<std::expected<Bytes, TransportError>> download(std::string path,
                                                                 Progress progress) override;
  // As download, into the local side file `local` + SFTPPath::partSuffix (created 0600;
  // refused when it is a link or not a regular file), so memory stays bounded whatever the
  // size. The side file holds a prefix of the remote file at every moment, written in order
  // while replies that come early wait in memory (at most requestsInFlight x chunkSize).
  // With `resume`, a side file no longer than the remote file whose last chunk matches the
  // server's bytes there is continued from its end (progress starts there); anything else
  // starts again from 0. On success the side file is complete and flushed to disk; renaming
  // it into place (its name, its mode, what to do with an existing file) is the caller's.
  // A failure or cancellation leaves the side file for a later resume. A local write
  // failure is an sftp error naming the side file.
  asio::awaitable<std::expected<void, TransportError>> downloadFile(std::string path,
                                                                    std::filesystem::path local,
                                                                    bool resume, Progress progress);

  std::optional<UnknownHostKey> unknownHostKey() const;
  // Records the unknown key last offered (see connect) in its known-hosts file, once the
  // application's user has accepted it; `fingerprint` must be the one the user was shown,
  // so a different key is never recorded. Fails with a readable message.
  std::expected<void, std::string> trustHostKey(std::string_view fingerprint);

  class Worker;

 private:
  struct OutputSlot {
    OutputHandler handler;
  };

  asio::awaitable<std::expected<void, TransportError>> uploadBytes(
      Bytes data, std::string path, bool resume, std::optional<std::uint32_t> mode,
      Progress progress);

  std::shared_ptr<OutputSlot> onOutput_ = std::make_shared<OutputSlot>();
  std::shared_ptr<Worker> worker_;
};

// One known-hosts line for `host` and `port` ("[host]:port" unless the port is 22).
std::string knownHostsLine(std::string_view host, std::int64_t port, std::string_view type,
                           std::string_view base64Key);

}  // namespace vesk
