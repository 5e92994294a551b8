#pragma once

// The one interface through which the library reaches a remote host: an SSH connection
// carrying one interactive shell and SFTP file operations. The application supplies the
// real transport; MockTransport is the in-memory one.
//
// Asynchronous pattern, used the same way throughout the library:
// - An operation that suspends its caller is a coroutine returning
//   `asio::awaitable<std::expected<T, E>>` (T may be void), or `asio::awaitable<T>` when it
//   cannot fail. It reports failure by value; no exception leaves it.
// - Coroutine parameters are taken by value (a reference could dangle across a suspension);
//   an object whose member coroutine runs must outlive that coroutine.
// - Waiting and randomness are injected, never looked up: a sleep is
//   `std::function<asio::awaitable<void>(double seconds)>` (vesk::Sleep), a random source
//   `std::function<double(double lower, double upper)>` (vesk::RandomInRange).
// - The library owns no io_context and starts no thread: callers co_spawn the operations on
//   an executor of their own; tests drive them with a local io_context.
// - Await into a local first (`auto done = co_await op(); if (!done) ...`): GCC 12 compiles a
//   co_await written directly in an if or while condition into a frame with a wrong `this`.

#include <vesk/protocol/Bytes.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace vesk {

// How to reach and log in to one host.
struct SSHConfig {
  // How to authenticate.
  struct Auth {
    struct Password {
      std::string password;
      bool operator==(const Password&) const = default;
    };
    // The private key file at `path`, unlocked with `passphrase` when present.
    struct PrivateKey {
      std::string path;
      std::optional<std::string> passphrase;
      bool operator==(const PrivateKey&) const = default;
    };
    // A key held in the Secure Enclave; `keyBlob` is its stored opaque form.
    struct SecureEnclave {
      Bytes keyBlob;
      bool operator==(const SecureEnclave&) const = default;
    };
    // Through the user's SSH agent.
    struct Agent {
      bool operator==(const Agent&) const = default;
    };
    // The transport picks the method itself.
    struct Auto {
      bool operator==(const Auto&) const = default;
    };

    std::variant<Password, PrivateKey, SecureEnclave, Agent, Auto> value;
    bool operator==(const Auth&) const = default;
  };

  std::string host;
  std::int64_t port = 0;
  std::string username;
  Auth auth;
  // Known-hosts file the host key is checked against; absent: the transport's default.
  std::optional<std::string> knownHostsPath;
  bool operator==(const SSHConfig&) const = default;
};

// One remote file system entry.
struct SFTPEntry {
  enum class Kind { file, directory, symlink };

  std::string path;  // full remote path
  Kind kind = Kind::file;
  std::uint64_t size = 0;  // bytes
  std::uint32_t mode = 0;  // POSIX mode bits
  std::optional<std::chrono::system_clock::time_point> mtime;
  bool operator==(const SFTPEntry&) const = default;

  // The last component of `path` (SFTPPath::lastComponent): "notes.txt" for
  // /home/user/notes.txt, "/" for the root, "" for an empty path.
  std::string name() const;
};

std::string_view toString(SFTPEntry::Kind kind);
std::optional<SFTPEntry::Kind> parseSFTPEntryKind(std::string_view word);

// The failure of every transport operation.
struct TransportError {
  // Any failure without a case of its own, failures to reach the server and SFTP failures
  // included. A failure that never reached the server carries one of the phrases "dns
  // resolution", "socket()", "connect() failed" or "connect() timed out" (any letter case).
  struct Sftp {
    std::string message;
    bool operator==(const Sftp&) const = default;
  };
  // The operation needs an open connection and there is none.
  struct NotConnected {
    bool operator==(const NotConnected&) const = default;
  };
  // Shell input was sent while connected but with no shell open.
  struct NoShell {
    bool operator==(const NoShell&) const = default;
  };
  // The server rejected the offered credentials.
  struct AuthFailed {
    bool operator==(const AuthFailed&) const = default;
  };
  // The credential the chosen method needs is not available.
  struct AuthUnavailable {
    bool operator==(const AuthUnavailable&) const = default;
  };
  // The server's host key differs from the one on record.
  struct HostKeyMismatch {
    bool operator==(const HostKeyMismatch&) const = default;
  };
  // The caller cancelled the operation.
  struct Canceled {
    bool operator==(const Canceled&) const = default;
  };

  std::variant<Sftp, NotConnected, NoShell, AuthFailed, AuthUnavailable, HostKeyMismatch, Canceled>
      value;
  bool operator==(const TransportError&) const = default;

  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(value);
  }

  static TransportError sftp(std::string message) { return {Sftp{std::move(message)}}; }
  static TransportError notConnected() { return {NotConnected{}}; }
  static TransportError noShell() { return {NoShell{}}; }
  static TransportError authFailed() { return {AuthFailed{}}; }
  static TransportError authUnavailable() { return {AuthUnavailable{}}; }
  static TransportError hostKeyMismatch() { return {HostKeyMismatch{}}; }
  static TransportError canceled() { return {Canceled{}}; }
};

// Readable one-line text: "not connected", "SFTP error: <message>", ...
std::string describe(const TransportError& error);

// A local file that uploadFile could not read; nothing was sent.
struct LocalReadError {
  std::filesystem::path path;  // the location as given
  std::error_code code;        // what the system reported
  bool operator==(const LocalReadError&) const = default;
};

std::string describe(const LocalReadError& error);

// The failure of uploadFile: the transport's, or the local read that came first.
using UploadFileError = std::variant<TransportError, LocalReadError>;

std::string describe(const UploadFileError& error);

// Held by std::shared_ptr, so that one connection serves several holders (a session, a
// transfer, a drag); their operations may overlap, and whether they are serialised inside
// is the transport's own matter. Members in their contract order.
class SSHTransport {
 public:
  // Receives each chunk the remote shell writes, in order, while the shell is open. Empty:
  // output is dropped. The span is valid only during the call.
  using OutputHandler = std::function<void(std::span<const std::uint8_t>)>;
  // Receives the completed fraction, 0.0 to 1.0, and 1.0 once the transfer has completed.
  // Empty: no reports.
  using Progress = std::function<void(double)>;

  SSHTransport() = default;
  SSHTransport(const SSHTransport&) = delete;
  SSHTransport& operator=(const SSHTransport&) = delete;
  virtual ~SSHTransport() = default;

  // 1. True from a successful connect until disconnect or a drop.
  virtual bool isConnected() const = 0;

  // 2. The output callback, set by the owner of the terminal and called by the transport.
  virtual const OutputHandler& onOutput() const = 0;
  virtual void setOnOutput(OutputHandler handler) = 0;

  // 3. Opens the connection and authenticates; afterwards isConnected() is true. Fails with
  // authFailed, authUnavailable, hostKeyMismatch or sftp (see Sftp for the phrases that mark
  // a failure to reach the server at all). The configuration is copied.
  virtual asio::awaitable<std::expected<void, TransportError>> connect(SSHConfig config) = 0;

  // 4. Closes the shell and the connection; afterwards isConnected() is false and send fails
  // until a new connect and openShell.
  virtual asio::awaitable<void> disconnect() = 0;

  // 5. Opens one interactive shell on a pseudo-terminal of this type and size. notConnected
  // without a connection.
  virtual asio::awaitable<std::expected<void, TransportError>> openShell(std::string termType,
                                                                         std::int64_t cols,
                                                                         std::int64_t rows) = 0;

  // 6. Writes the bytes to the shell's input, unchanged and in order. notConnected without a
  // connection, noShell when connected without a shell. After any failure the bytes may not
  // have arrived.
  virtual asio::awaitable<std::expected<void, TransportError>> send(Bytes data) = 0;

  // 7. Changes the pseudo-terminal size of the open shell. notConnected without a connection.
  virtual asio::awaitable<std::expected<void, TransportError>> resize(std::int64_t cols,
                                                                      std::int64_t rows) = 0;

  // 8. The entry at `path`, or nullopt when there is none (a missing entry is no failure).
  virtual asio::awaitable<std::expected<std::optional<SFTPEntry>, TransportError>> stat(
      std::string path) = 0;

  // 9. The entries directly inside the directory `path`, each with its full path; the
  // directory itself is not among them.
  virtual asio::awaitable<std::expected<std::vector<SFTPEntry>, TransportError>> list(
      std::string path) = 0;

  // 10. Stores `data` at `path`; on success the remote file holds exactly `data`. `resume`
  // asks to continue an earlier interrupted transfer to the same path; the result is the
  // same either way. A derived class that overrides this adds `using SSHTransport::upload;`
  // so that the three-argument form below stays visible through it.
  virtual asio::awaitable<std::expected<void, TransportError>> upload(Bytes data, std::string path,
                                                                      bool resume,
                                                                      Progress progress) = 0;

  // 11. Stores the contents of the local file `local`. Provided: reads the whole file first
  // and fails with LocalReadError, having sent nothing, when it cannot; then performs
  // upload(data, path, resume, progress).
  virtual asio::awaitable<std::expected<void, UploadFileError>> uploadFile(
      std::filesystem::path local, std::string path, bool resume, Progress progress);

  // 12. The whole contents of the remote file `path`, with progress as for upload. A missing
  // file fails with sftp and a message.
  virtual asio::awaitable<std::expected<Bytes, TransportError>> download(std::string path,
                                                                         Progress progress) = 0;

  // upload(data, path, resume = false, progress); not overridable.
  asio::awaitable<std::expected<void, TransportError>> upload(Bytes data, std::string path,
                                                              Progress progress = {});
};

// The whole contents of a local file, or why it could not be read.
std::expected<Bytes, LocalReadError> readLocalFile(const std::filesystem::path& path);

}  // namespace vesk
