#include "serve/TokenFile.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::app {

namespace {

constexpr std::size_t kMaxTokenFile = 4096;  // ours is 65 bytes; more is not a token file

std::string errnoText() { return std::strerror(errno); }

bool writeAll(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::string trimmed(std::string text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  return text.substr(start);
}

std::expected<void, std::string> createAt(const std::filesystem::path& path,
                                          const std::string& token, int extraFlags) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0600);
  if (fd < 0) return std::unexpected("cannot create " + path.string() + ": " + errnoText());
  const bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, token + "\n") && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed) {
    ::unlink(path.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + errnoText());
  }
  return {};
}

}  // namespace

std::string newToken() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      std::abort();  // no random source: no safe token to offer
    }
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 0xF];
  }
  return token;
}

std::expected<std::string, std::string> loadOrCreateToken(const std::filesystem::path& path,
                                                          bool renew) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ignored;
    if (!std::filesystem::exists(parent, ignored)) {
      std::filesystem::create_directories(parent.parent_path(), ignored);
      if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected("cannot create " + parent.string() + ": " + errnoText());
      }
    }
  }

  if (renew) {
    const std::string token = newToken();
    const std::filesystem::path beside = path.string() + ".new";
    ::unlink(beside.c_str());
    auto made = createAt(beside, token, 0);
    if (!made) return std::unexpected(made.error());
    if (::rename(beside.c_str(), path.c_str()) != 0) {
      ::unlink(beside.c_str());
      return std::unexpected("cannot replace " + path.string() + ": " + errnoText());
    }
    return token;
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      return std::unexpected("cannot open the token file " + path.string() + ": " + errnoText());
    }
    const std::string token = newToken();
    auto made = createAt(path, token, 0);
    if (!made) return std::unexpected(made.error());
    return token;
  }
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
