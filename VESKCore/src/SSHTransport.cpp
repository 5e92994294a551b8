/*
 * Holds the parts of the SSH transport that need no connection of their own: words for SFTP entry
 * kinds, readable text for errors, and uploads built on the four-argument upload. uploadFile reads
 * the whole local file into memory and then passes it on, so its error is either a local read
 * error or a transport error. The describe overloads turn both into a message.
 */
#include <vesk/core/PathComponents.hpp>
#include <vesk/core/SSHTransport.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vesk {

std::string SFTPEntry::name() const { return std::string(SFTPPath::lastComponent(path)); }

std::string_view toString(SFTPEntry::Kind kind) {
  switch (kind) {
    case SFTPEntry::Kind::file:
      return "file";
    case SFTPEntry::Kind::directory:
      return "directory";
    case SFTPEntry::Kind::symlink:
      return "symlink";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "file";
}

// The inverse of toString; the match is exact and case matters, so "File" gives nullopt.
std::optional<SFTPEntry::Kind> parseSFTPEntryKind(std::string_view word) {
  if (word == "file") return SFTPEntry::Kind::file;
  if (word == "directory") return SFTPEntry::Kind::directory;
  if (word == "symlink") return SFTPEntry::Kind::symlink;
  return std::nullopt;
}

std::string describe(const TransportError& error) {
  struct Describe {
    std::string operator()(const TransportError::Sftp& e) const {
      return "SFTP error: " + e.message;
    }
    std::string operator()(TransportError::NotConnected) const { return "not connected"; }
    std::string operator()(TransportError::NoShell) const { return "no shell open"; }
    std::string operator()(TransportError::AuthFailed) const { return "authentication failed"; }
    std::string operator()(TransportError::AuthUnavailable) const {
      return "authentication method unavailable";
    }
    std::string operator()(TransportError::HostKeyMismatch) const { return "host key mismatch"; }
    std::string operator()(TransportError::Canceled) const { return "canceled"; }
  };
  return std::visit(Describe{}, error.value);
}

std::string describe(const LocalReadError& error) {
  return "cannot read " + error.path.string() + ": " + error.code.message();
}

std::string describe(const UploadFileError& error) {
  // The generic lambda lets overload resolution choose the describe that fits the alternative
  // held.
  return std::visit([](const auto& e) { return describe(e); }, error);
}

// Returns the whole content or the errno of the call that failed; bytes read before a failure are
// dropped. An empty file is a success with no bytes.
std::expected<Bytes, LocalReadError> readLocalFile(const std::filesystem::path& path) {
  const auto failure = [&](int code) {
    return std::unexpected(LocalReadError{path, std::error_code(code, std::generic_category())});
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  // Closes the descriptor on every way out, including an exception from a growing buffer. On a
  // read error, errno has already been passed to `failure` by then.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  Bytes data;
  struct stat info{};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    // The size is only a hint to avoid regrowth, so a failed fstat is not an error.
    data.reserve(static_cast<std::size_t>(info.st_size));
  }
  // Read to the end rather than trusting the size: the file may grow or be a pipe.
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      // A signal interrupted the read before it got any data, so it is simply tried again.
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (got == 0) break;
    data.insert(data.end(), chunk, chunk + got);
  }
  return data;
}

asio::awaitable<std::expected<void, UploadFileError>> SSHTransport::uploadFile(
    std::filesystem::path local, std::string path, bool resume, Progress progress) {
  // A plain blocking read: the thread running this coroutine does nothing else until the file is
  // in memory. If it fails, nothing is sent.
  auto data = readLocalFile(local);
  if (!data) co_return std::unexpected(UploadFileError{std::move(data.error())});
  auto sent = co_await upload(std::move(*data), std::move(path), resume, std::move(progress));
  if (!sent) co_return std::unexpected(UploadFileError{std::move(sent.error())});
  co_return std::expected<void, UploadFileError>{};
}

asio::awaitable<std::expected<void, TransportError>> SSHTransport::upload(Bytes data,
                                                                          std::string path,
                                                                          Progress progress) {
  // Without a `resume` argument, the upload is passed on with resuming off.
  co_return co_await upload(std::move(data), std::move(path), false, std::move(progress));
}

}  // namespace vesk
