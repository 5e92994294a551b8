#pragma once

// SSHTransport on libssh: one SSH connection carrying one shell on a pseudo-terminal and an
// SFTP (version 3) client of our own on a second channel, so that many SFTP requests stay
// in flight at once.
//
// Threads: each transport owns one I/O thread, started on the first connect, which alone
// touches libssh. Operations queue work for it and suspend; their completions, their
// progress reports and the shell output are posted back to the caller's executor (the
// shell output to the executor of the coroutine that opened the shell), so nothing runs on
// the I/O thread but libssh (and Options::askPassphrase). Operations may be called from several
// holders and executors at once. The executor that opened the shell must outlive the shell
// (disconnect or destroy the transport first); the transport must outlive every operation it runs.
//
// Cancellation: upload, uploadFile, sendFile, download, downloadFile and fetchFile stop at the
// next chunk when the awaiting coroutine's cancellation slot fires, and fail with `canceled`.

#include <vesk/core/SSHTransport.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

namespace detail::libssh {
class Source;
}

class LibsshTransport final : public SSHTransport {
 public:
  struct Options {
    // Bounds the TCP connect (or the proxy command's start) and, separately, the SSH
    // handshake and each authentication.
    std::chrono::milliseconds connectTimeout{10000};
    // A connection that has heard nothing from the server for keepaliveInterval asks it for a
    // reply (an SSH keepalive@openssh.com global request), and one that has heard nothing for
    // deadPeerTimeout is taken as gone (a frozen path: sockets open, no bytes), as OpenSSH's
    // ServerAliveInterval and ServerAliveCountMax do.
    std::chrono::milliseconds keepaliveInterval{5000};
    std::chrono::milliseconds deadPeerTimeout{15000};
    // Where Auth::Auto looks for the user's default keys (id_ed25519, id_ecdsa, id_rsa) when
    // identityFiles is empty; absent: ~/.ssh.
    std::optional<std::filesystem::path> defaultKeyDirectory;
    // Keys Auth::Auto offers after the agent's, in this order (OpenSSH's IdentityFile). Each
    // is offered by its public half first (path + ".pub", or a certificate), so the
    // passphrase of an encrypted key is asked only for a key the server would take. A
    // missing file is skipped.
    std::vector<std::filesystem::path> identityFiles;
    // With identityFiles given, offer only those, not the agent's keys (IdentitiesOnly).
    bool identitiesOnly = false;
    // Certificates offered with the key they certify (CertificateFile); path + "-cert.pub"
    // beside a key is tried as well.
    std::vector<std::filesystem::path> certificateFiles;
    // Asked for the passphrase of an encrypted key, with a prompt naming the key; nothing:
    // the key is skipped. Called on the transport's I/O thread while connect runs, so it may
    // block (read a terminal). Empty: encrypted keys without a passphrase are skipped.
    std::function<std::optional<std::string>(const std::string& prompt)> askPassphrase;
    // The connection goes through this program's standard input and output instead of a TCP
    // connection of our own (OpenSSH's ProxyCommand, or ProxyJump as `ssh -W`): argv, run
    // directly, its standard error left to ours; stopped (SIGHUP) with the connection.
    std::vector<std::string> proxyCommand;
    // The agent socket for Auth::Agent and Auth::Auto; absent: SSH_AUTH_SOCK at connect.
    std::optional<std::string> agentSocket;
    // SFTP data per request; bytes of requests kept in flight per transfer (the download's
    // channel window follows it), so a long round trip does not slow a transfer down; and a
    // cap on the number of requests in flight.
    std::size_t chunkSize = 64 * 1024;
    std::size_t transferWindow = 8 * 1024 * 1024;
    std::size_t requestsInFlight = 256;
  };

  // What one login method or key did at the last connect: `what` is "the SSH agent" or a key
  // file's path, `outcome` a few words ("refused", "no such file", "wrong passphrase", ...).
  struct LoginAttempt {
    std::string what;
    std::string outcome;
    bool operator==(const LoginAttempt&) const = default;
  };

  // The output of a command run by runCommand.
  struct CommandResult {
    int exitStatus = -1;  // -1 when the server did not say (a signal)
    std::string output;   // standard output, at most maxCommandOutput bytes
  };
  static constexpr std::size_t maxCommandOutput = 64 * 1024;

  // A file transfer's start, told before any data moves.
  struct TransferStart {
    std::uint64_t size = 0;  // the source's size, bytes
    std::uint32_t mode = 0;  // the source's permission bits
    std::optional<std::chrono::system_clock::time_point> mtime;
    std::optional<std::chrono::system_clock::time_point> atime;
    std::uint64_t kept = 0;  // bytes of an earlier part continued
    // Why an earlier part was not continued ("the source changed since ..."); empty when
    // there was none or it was continued.
    std::string restarted;
  };

  // How sendFile and fetchFile transfer, beyond resume and progress.
  struct FileOptions {
    // Continue an earlier part at the destination's side file, but only once it is known to
    // be a prefix of the source as it is now: by a SHA-256 of the whole part on both sides
    // where the server runs `head` and `sha256sum` for us, and otherwise by comparing up to
    // 16 chunks spread over the part. Anything else starts again, saying why.
    bool resume = false;
    // sendFile: the new file's permission bits. `exactMode` false: given to the server at
    // creation, which applies its umask (as scp without -p); true: set as given.
    std::optional<std::uint32_t> mode;
    bool exactMode = false;
    // sendFile: the modification and access times to give the new file (scp -p).
    std::optional<std::pair<std::chrono::system_clock::time_point,
                            std::chrono::system_clock::time_point>>
        times;  // modification, access
    Progress progress;
    std::function<void(const TransferStart&)> onStart;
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
  // authUnavailable; Auto tries the agent, then Options::identityFiles (or the default keys),
  // and is authUnavailable when it had nothing to offer. loginAttempts() says what was tried.
  // Connecting again drops the old connection.
  asio::awaitable<std::expected<void, TransportError>> connect(SSHConfig config) override;
  asio::awaitable<void> disconnect() override;
  // Starts what setShellStart says (the login shell unless told otherwise).
  asio::awaitable<std::expected<void, TransportError>> openShell(std::string termType,
                                                                 std::int64_t cols,
                                                                 std::int64_t rows) override;
  asio::awaitable<std::expected<void, TransportError>> send(Bytes data) override;

  // What openShell starts: with no `command`, the user's login shell; with one, that command
  // line, run by the login shell as `ssh HOST COMMAND` runs it. With `pty` false there is no
  // pseudo-terminal (as `ssh -T`): the remote standard error then arrives apart, at
  // onErrorOutput. Read by every later openShell; set it before, not during, one.
  struct ShellStart {
    std::optional<std::string> command;
    bool pty = true;
    bool operator==(const ShellStart&) const = default;
  };
  void setShellStart(ShellStart start) { shellStart_ = std::move(start); }
  // The standard error of a shell opened without a pseudo-terminal, delivered as onOutput.
  void setOnErrorOutput(OutputHandler handler) { onErrorOutput_->handler = std::move(handler); }
  // The exit status the last shell reported as it ended (the exit-status request); nothing
  // while it runs, or when it ended without one (killed by a signal).
  std::optional<int> shellExitStatus() const;
  // Ends the shell's input once what was sent before has gone, as a closed pipe does: the
  // remote side reads end of file. Fails as send does.
  asio::awaitable<std::expected<void, TransportError>> closeShellInput();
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
  // With `resume`, an existing side file that is a prefix of `data` (checked as
  // FileOptions::resume says) is continued from its end; anything else starts again.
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
  // while replies that come early wait in memory (at most transferWindow).
  // With `resume`, a side file that is a prefix of the remote file (checked as
  // FileOptions::resume says) is continued from its end (progress starts there); anything
  // else starts again from 0. On success the side file is complete and flushed to disk; renaming
  // it into place (its name, its mode, what to do with an existing file) is the caller's.
  // A failure or cancellation leaves the side file for a later resume. A local write
  // failure is an sftp error naming the side file.
  asio::awaitable<std::expected<void, TransportError>> downloadFile(std::string path,
                                                                    std::filesystem::path local,
                                                                    bool resume, Progress progress);

  // As uploadFile, with the options above. Before the side file is renamed into place, the
  // local file is checked to be as it was at the start (size and modification time) and
  // the side file to hold all of it: otherwise the upload fails and nothing is replaced.
  asio::awaitable<std::expected<void, UploadFileError>> sendFile(std::filesystem::path local,
                                                                 std::string path,
                                                                 FileOptions options);
  // As downloadFile, with the options above (`mode`, `exactMode` and `times` are the
  // caller's to apply once the side file is in place). The server's file is checked at the
  // end to be as it was at the start (size and modification time); otherwise the download
  // fails.
  asio::awaitable<std::expected<void, TransportError>> fetchFile(std::string path,
                                                                 std::filesystem::path local,
                                                                 FileOptions options);

  // Makes the directory `path` with permission bits `mode` (which the server masks with its
  // umask). Fails with sftp, an existing entry at `path` included.
  asio::awaitable<std::expected<void, TransportError>> makeDirectory(std::string path,
                                                                     std::uint32_t mode);
  // Sets the permission bits and, when given, the modification and access times of the
  // entry at `path` (a link is followed), exactly.
  asio::awaitable<std::expected<void, TransportError>> setAttributes(
      std::string path, std::optional<std::uint32_t> mode,
      std::optional<
          std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>
          times);

  // Runs `command` on the server in a channel of its own, without a terminal (as `ssh HOST
  // COMMAND`, by the login shell), standard input empty, and waits for it to end. Fails with
  // sftp when the server refuses to run it.
  asio::awaitable<std::expected<CommandResult, TransportError>> runCommand(std::string command);

  // The methods and keys the last connect tried, in order.
  std::vector<LoginAttempt> loginAttempts() const;

  // When the last bytes came from the server (keepalive replies included); nothing while not
  // connected.
  std::optional<std::chrono::steady_clock::time_point> lastHeard() const;
  // Called once when a connection drops (reset, closed by the server, or a frozen path, see
  // Options), with a readable reason; never for disconnect(). Posted to the executor of the
  // coroutine that called connect, which must outlive the connection.
  using DropHandler = std::function<void(const std::string& reason)>;
  void setOnDrop(DropHandler handler) { onDrop_->handler = std::move(handler); }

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
  struct DropSlot {
    DropHandler handler;
  };

  asio::awaitable<std::expected<void, UploadFileError>> sendSource(
      std::unique_ptr<detail::libssh::Source> source, std::string path, FileOptions options,
      TransferStart start);

  std::shared_ptr<OutputSlot> onOutput_ = std::make_shared<OutputSlot>();
  std::shared_ptr<OutputSlot> onErrorOutput_ = std::make_shared<OutputSlot>();
  ShellStart shellStart_;
  std::shared_ptr<DropSlot> onDrop_ = std::make_shared<DropSlot>();
  std::shared_ptr<Worker> worker_;
};

// One known-hosts line for `host` and `port` ("[host]:port" unless the port is 22).
std::string knownHostsLine(std::string_view host, std::int64_t port, std::string_view type,
                           std::string_view base64Key);

}  // namespace vesk
