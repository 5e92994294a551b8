// Local files: bounded reads, complete writes, atomic replacement and the trust check.

#include "common/Files.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::app {

namespace {

std::string errnoText(int code) { return std::strerror(code); }

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Owned by us or root, and not writable by anyone else.
std::optional<std::string> ownershipProblem(const struct stat& info) {
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) return "is owned by another user";
  if ((info.st_mode & S_IWGRP) != 0) return "is writable by its group";
  if ((info.st_mode & S_IWOTH) != 0) return "is writable by other users";
  return std::nullopt;
}

std::expected<std::string, std::string> readOpen(int fd, const std::filesystem::path& path,
                                                 std::size_t maxBytes) {
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected("cannot read " + path.string() + ": " + errnoText(errno));
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    // The file may grow while it is read.
    if (text.size() > maxBytes) return std::unexpected(path.string() + " is too large");
  }
}

// Non-blocking, so that a FIFO put in the file's place cannot hang us; refused after.
int openToRead(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

std::optional<std::string> regularFileProblem(int fd, const std::filesystem::path& path,
                                              std::size_t maxBytes, struct stat& info) {
  if (::fstat(fd, &info) != 0) return "cannot read " + path.string() + ": " + errnoText(errno);
  if (!S_ISREG(info.st_mode)) return path.string() + " is not a regular file";
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) return path.string() + " is too large";
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> readBounded(
    const std::filesystem::path& path, std::size_t maxBytes, bool missingIsNothing) {
  const Descriptor file{openToRead(path)};
  if (file.fd < 0) {
    if (errno == ENOENT && missingIsNothing) return std::nullopt;
    return std::unexpected("cannot read " + path.string() + ": " + errnoText(errno));
  }
  struct stat info{};
  if (auto problem = regularFileProblem(file.fd, path, maxBytes, info)) {
    return std::unexpected(std::move(*problem));
  }
  return readOpen(file.fd, path, maxBytes);
}

}  // namespace

std::expected<void, int> writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor shared with an event loop may be non-blocking.
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, 100);
    } else {
      return std::unexpected(n < 0 ? errno : EIO);
    }
  }
  return {};
}

std::expected<std::string, std::string> readFile(const std::filesystem::path& path,
                                                 std::size_t maxBytes) {
  auto text = readBounded(path, maxBytes, false);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(**text);
}

std::expected<std::optional<std::string>, std::string> readFileIfPresent(
    const std::filesystem::path& path, std::size_t maxBytes) {
  return readBounded(path, maxBytes, true);
}

void syncDirectory(const std::filesystem::path& dir) noexcept {
  const Descriptor folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd >= 0) ::fsync(folder.fd);
}

std::expected<void, std::string> replaceFile(const std::filesystem::path& path,
                                             std::string_view data, mode_t mode) {
  const std::filesystem::path dir =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // A name of our own beside it, so concurrent writers never share a side file.
  std::string side = (dir / ".vesk-new-XXXXXX").string();
  const int fd = ::mkostemp(side.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot write in " + dir.string() + ": " + errnoText(errno));
  const auto fail = [&](const char* what, int code) -> std::expected<void, std::string> {
    ::unlink(side.c_str());
    return std::unexpected(std::string(what) + " " + path.string() + ": " + errnoText(code));
  };
  int code = 0;
  if (::fchmod(fd, mode & 07777) != 0) {
    code = errno;
    ::close(fd);
    return fail("cannot set the mode of", code);
  }
  if (auto wrote = writeAll(fd, data); !wrote) {
    ::close(fd);
    return fail("cannot write", wrote.error());
  }
  if (::fsync(fd) != 0) {
    code = errno;
    ::close(fd);
    return fail("cannot write", code);
  }
  if (::close(fd) != 0) return fail("cannot write", errno);
  if (::rename(side.c_str(), path.c_str()) != 0) return fail("cannot replace", errno);
  syncDirectory(dir);
  return {};
}

mode_t newFileMode() noexcept {
  // Read where the kernel shows it: umask() can only be read by setting it, which would
  // change it for a moment under every other thread.
  mode_t mask = 022;
  if (auto status = readFile("/proc/self/status", 64 * 1024)) {
    if (const auto at = status->find("\nUmask:\t"); at != std::string::npos) {
      mask = static_cast<mode_t>(std::strtoul(status->c_str() + at + 8, nullptr, 8)) & 0777;
    }
  } else {
    mask = ::umask(077);
    ::umask(mask);
  }
  return 0666 & ~mask;
}

std::expected<std::optional<std::string>, std::string> readTrustedFile(
    const std::filesystem::path& path, std::size_t maxBytes, Links links) {
  const Descriptor file{
      links == Links::follow
          ? openToRead(path)
          : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP && links == Links::refuse) {
      return std::unexpected("refusing " + path.string() +
                             ": it is a symbolic link (vesk writes this file itself; remove the "
                             "link)");
    }
    return std::unexpected("cannot read " + path.string() + ": " + errnoText(errno));
  }
  struct stat info{};
  if (auto problem = regularFileProblem(file.fd, path, maxBytes, info)) {
    return std::unexpected(std::move(*problem));
  }
  const std::string refusing = "refusing " + path.string() + ": ";
  if (auto problem = ownershipProblem(info)) {
    return std::unexpected(refusing + "it " + *problem +
                           " (anyone who can write it decides what runs unasked; chmod 600 it)");
  }
  std::error_code error;
  for (const auto& named :
       {std::filesystem::absolute(path, error), std::filesystem::weakly_canonical(path, error)}) {
    const auto directory = named.parent_path();
    struct stat folder{};
    if (directory.empty() || ::stat(directory.c_str(), &folder) != 0) continue;
    // Others may only replace their own files in a sticky directory.
    if ((folder.st_mode & S_ISVTX) != 0) continue;
    if (auto problem = ownershipProblem(folder)) {
      return std::unexpected(refusing + "its directory " + directory.string() + " " + *problem +
                             " (chmod 700 it)");
    }
  }
  return readOpen(file.fd, path, maxBytes);
}

}  // namespace vesk::app
