// The capability token file: made once, private, and refused when anyone else could know it.

#include "serve/TokenFile.hpp"

#include "common/Files.hpp"
#include "common/Random.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::app {

namespace {

// A file of exactly 4096 bytes still passes the size check and just fills the read buffer below,
// so the two must keep using the same constant.
constexpr std::size_t kMaxTokenFile = 4096;  // ours is 65 bytes; more is not a token file

std::string errnoText() { return std::strerror(errno); }

// Takes blanks off both ends only, so the newline that createAt() writes, or one left by an
// editor, is not part of the token. Text of nothing but blanks comes back empty, which the caller
// refuses.
std::string trimmed(std::string text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  return text.substr(start);
}

std::expected<void, std::string> createAt(const std::filesystem::path& path,
                                          const std::string& token, int extraFlags) {
  // O_EXCL makes the open fail when anything already has the name, a symbolic link included, so
  // the token is never written into a file that somebody else made.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0600);
  if (fd < 0) return std::unexpected("cannot create " + path.string() + ": " + errnoText());
  // The mode given to open() is cut by the umask; fchmod() makes it 0600 whatever the umask is.
  // The steps stop at the first that fails, and then the file is removed so that no partial token
  // stays behind.
  const bool ok =
      ::fchmod(fd, 0600) == 0 && writeAll(fd, token + "\n").has_value() && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed) {
    ::unlink(path.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + errnoText());
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> newToken() { return randomHex(32); }

std::expected<std::string, std::string> loadOrCreateToken(const std::filesystem::path& path,
                                                          bool renew) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ignored;
    if (!std::filesystem::exists(parent, ignored)) {
      // Directories further up get the usual mode; only the last one is made 0700. An error here
      // is ignored because the mkdir() below then fails and reports it. EEXIST is no failure: the
      // directory may have appeared since the check.
      std::filesystem::create_directories(parent.parent_path(), ignored);
      if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected("cannot create " + parent.string() + ": " + errnoText());
      }
    }
  }

  if (renew) {
    const auto token = newToken();
    if (!token) return std::unexpected(token.error());
    // The new file lies in the same directory, so rename() can replace the old one in a single
    // step. A leftover from an interrupted run is unlinked first, or O_EXCL would refuse to create
    // it.
    const std::filesystem::path beside = path.string() + ".new";
    ::unlink(beside.c_str());
    auto made = createAt(beside, *token, 0);
    if (!made) return std::unexpected(made.error());
    if (::rename(beside.c_str(), path.c_str()) != 0) {
      ::unlink(beside.c_str());
      return std::unexpected("cannot replace " + path.string() + ": " + errnoText());
    }
    return *token;
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file leads to a new token. Any other failure, such as a symbolic link refused
    // by O_NOFOLLOW, is reported and the path is left alone.
    if (errno != ENOENT) {
      return std::unexpected("cannot open the token file " + path.string() + ": " + errnoText());
    }
    const auto token = newToken();
    if (!token) return std::unexpected(token.error());
    auto made = createAt(path, *token, 0);
    if (!made) return std::unexpected(made.error());
    return *token;
  }
  // The checks are made on the open descriptor, not on the path, so the file judged is the file
  // read even if the path is replaced meanwhile. Each branch fills `refusal` or `text`, and the
  // descriptor is closed once for all of them.
  struct stat info{};
  std::string text;
  std::string refusal;
  if (::fstat(fd, &info) != 0) {
    refusal = "cannot read the token file " + path.string() + ": " + errnoText();
  } else if (!S_ISREG(info.st_mode)) {
    refusal = "the token file " + path.string() + " is not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    refusal = "the token file " + path.string() + " belongs to another user";
  } else if ((info.st_mode & 077) != 0) {
    // Mode 0640 & 077 is 040, so it is refused and shown as 0640; 0600 & 077 is 0 and passes.
    refusal = "the token file " + path.string() + " is readable or writable by others (mode " +
              [&] {
                char octal[8];
                std::snprintf(octal, sizeof octal, "%04o", info.st_mode & 07777);
                return std::string(octal);
              }() +
              "); remove it or start with --new-token";
  } else if (info.st_size > static_cast<off_t>(kMaxTokenFile)) {
    refusal = "the token file " + path.string() + " is too large to be a token file";
  } else {
    std::array<char, kMaxTokenFile> buffer{};
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      refusal = "cannot read the token file " + path.string() + ": " + errnoText();
    } else {
      text = trimmed(std::string(buffer.data(), static_cast<std::size_t>(n)));
      if (text.empty()) refusal = "the token file " + path.string() + " is empty";
    }
  }
  ::close(fd);
  if (!refusal.empty()) return std::unexpected(refusal);
  return text;
}

}  // namespace vesk::app
