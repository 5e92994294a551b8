/*
 * Reads and writes transfer data in local files by explicit offset, so neither side depends on a
 * shared file position. openFileSource yields a FileSource for a regular file and a memory copy
 * for anything else, while openSideFile yields a FileSink. The sink must see begin first, which
 * fixes the write position, then put for the replies, then finish, which trims, syncs and closes
 * the file. Both digest helpers hash a leading stretch block by block, for comparison with the
 * server's digest of the same length.
 */
#include "LocalFiles.hpp"

#include <vesk/ssh/Sha256.hpp>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vesk::detail::libssh {

namespace {

// The SHA-256 of the first `length` bytes of the file open at `fd`.
std::optional<std::string> fileDigest(int fd, std::uint64_t length) {
  Sha256 digest;
  std::vector<std::uint8_t> block(1 << 20);
  for (std::uint64_t done = 0; done < length;) {
    // The last block is cut to what remains: 2.5 MiB is read as 1, 1 and 0.5 MiB.
    const auto want = std::size_t(std::min<std::uint64_t>(block.size(), length - done));
    const auto n = ::pread(fd, block.data(), want, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    // Reaching the end of the file early gives nothing, not the digest of a shorter stretch.
    if (n <= 0) return std::nullopt;
    digest.update(std::span(block.data(), std::size_t(n)));
    done += std::uint64_t(n);
  }
  return digest.hexDigest();
}

// Owns the descriptor and remembers the size and modification time from opening, which `changed`
// compares with the present ones.
class FileSource final : public Source {
 public:
  FileSource(std::filesystem::path path, int fd, const struct ::stat& info)
      : path_(std::move(path)), fd_(fd), size_(std::uint64_t(info.st_size)), mtime_(info.st_mtim) {}
  ~FileSource() override { ::close(fd_); }
  std::uint64_t size() const override { return size_; }
  std::optional<UploadFileError> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, off_t(offset + got));
      if (n < 0 && errno == EINTR) continue;
      // A file that shrank under us cannot be sent as it was when we started.
      const int code = n < 0 ? errno : EIO;
      if (n <= 0) {
        return UploadFileError{
            LocalReadError{path_, std::error_code(code, std::generic_category())}};
      }
      got += std::size_t(n);
    }
    return std::nullopt;
  }
  std::optional<std::string> changed() override {
    struct ::stat info{};
    // Asks the open descriptor, not the path: a new file put under the same name does not count,
    // as the bytes still come from the old one.
    if (::fstat(fd_, &info) != 0) return "cannot check " + path_.string() + ": " + errnoText(errno);
    if (std::uint64_t(info.st_size) != size_ || info.st_mtim.tv_sec != mtime_.tv_sec ||
        info.st_mtim.tv_nsec != mtime_.tv_nsec) {
      return path_.string() + " changed while it was being sent";
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path path_;
  int fd_;
  std::uint64_t size_;
  timespec mtime_;
};

// Writes only at the end of what it holds, so the file is a prefix of the remote one at
// every moment (a cut or a crash leaves something a later run can continue); replies that
// arrive ahead of it wait in memory, at most the requests' window.
class FileSink final : public Sink {
 public:
  FileSink(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~FileSink() override { closeFile(); }

  std::uint64_t held() override {
    struct ::stat info{};
    if (::fstat(fd_, &info) != 0) return 0;
    return std::uint64_t(info.st_size);
  }
  std::optional<std::string> heldDigest(std::uint64_t length) override {
    return fileDigest(fd_, length);
  }
  // A file that is too short or unreadable counts as not holding the bytes, so the caller gets a
  // plain no instead of an error.
  bool holds(std::uint64_t offset, std::span<const std::uint8_t> remote) override {
    Bytes local(remote.size());
    std::size_t got = 0;
    while (got < local.size()) {
      const auto n = ::pread(fd_, local.data() + got, local.size() - got, off_t(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += std::size_t(n);
    }
    return std::equal(local.begin(), local.end(), remote.begin());
  }
  // Cuts off everything after `from` and makes that the write position, from which `put` and
  // `reach` work.
  std::optional<std::string> begin(std::uint64_t from, std::uint64_t) override {
    if (::ftruncate(fd_, off_t(from)) != 0) return problem(errno);
    written_ = from;
    return std::nullopt;
  }
  // The limit moves with what is written, which bounds the replies waiting in memory: with 100 KiB
  // written and a 64 KiB window, requests may reach 164 KiB.
  std::uint64_t reach(std::uint64_t window) const override { return written_ + window; }
  // Suppose nothing is written and the 32 KiB at offset 32768 come first: they wait in ahead_.
  // When the 32 KiB at 0 arrive they are written, the waiting block then starts at written_ and
  // follows, and written_ ends at 65536.
  std::optional<std::string> put(std::uint64_t offset,
                                 std::span<const std::uint8_t> bytes) override {
    if (offset != written_) {
      ahead_.emplace(offset, Bytes(bytes.begin(), bytes.end()));
      return std::nullopt;
    }
    if (auto error = write(bytes)) return error;
    for (auto next = ahead_.begin(); next != ahead_.end() && next->first == written_;
         next = ahead_.erase(next)) {
      if (auto error = write(next->second)) return error;
    }
    return std::nullopt;
  }
  // A gap is reported before anything is trimmed. fsync and close can both reveal a delayed write
  // error, so each is checked before success is reported.
  std::optional<std::string> finish(std::uint64_t end) override {
    ahead_.clear();
    if (written_ < end) {
      return "cannot write " + path_.string() + ": the server's replies left a gap";
    }
    if (written_ > end && ::ftruncate(fd_, off_t(end)) != 0) return problem(errno);
    if (::fsync(fd_) != 0) return problem(errno);
    if (!closeFile()) return problem(errno);
    return std::nullopt;
  }

 private:
  std::optional<std::string> write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n =
          ::pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(written_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return problem(n < 0 ? errno : EIO);
      done += std::size_t(n);
    }
    // Moves on only after the whole span is written, so after an error written_ still marks the
    // end of the last complete block.
    written_ += done;
    return std::nullopt;
  }
  std::string problem(int code) const {
    return "cannot write " + path_.string() + ": " + errnoText(code);
  }
  bool closeFile() {
    if (fd_ < 0) return true;
    // The descriptor is set to -1 before the close, so the destructor does not close it again
    // after `finish`.
    return ::close(std::exchange(fd_, -1)) == 0;
  }

  std::filesystem::path path_;
  int fd_;
  std::uint64_t written_ = 0;
  std::map<std::uint64_t, Bytes> ahead_;
};

}  // namespace

std::optional<std::string> prefixDigest(Source& source, std::uint64_t length) {
  // MemorySource::read copies without a bounds check, so the length must be checked here.
  if (length > source.size()) return std::nullopt;
  Sha256 digest;
  std::vector<std::uint8_t> block(1 << 20);
  for (std::uint64_t done = 0; done < length;) {
    const auto n = std::size_t(std::min<std::uint64_t>(block.size(), length - done));
    if (source.read(done, std::span(block.data(), n))) return std::nullopt;
    digest.update(std::span(block.data(), n));
    done += n;
  }
  return digest.hexDigest();
}

std::expected<std::unique_ptr<Source>, LocalReadError> openFileSource(
    const std::filesystem::path& local) {
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(LocalReadError{local, std::error_code(errno, std::generic_category())});
  struct ::stat info{};
  // A pipe has no fixed size and cannot be read by offset, so it is opened again by path and read
  // whole.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    auto whole = readLocalFile(local);
    if (!whole) return std::unexpected(std::move(whole.error()));
    return std::make_unique<MemorySource>(std::move(*whole));
  }
  return std::make_unique<FileSource>(local, fd, info);
}

std::expected<std::shared_ptr<Sink>, std::string> openSideFile(const std::filesystem::path& side) {
  const auto refuse = [&](const std::string& why) {
    return std::unexpected("cannot write " + side.string() + ": " + why);
  };
  // Never through a link nor into a device or a pipe someone left under that name.
  struct ::stat info{};
  if (::lstat(side.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return refuse("it exists and is not a regular file");
  }
  // The name may have changed since lstat: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a pipe from
  // stalling the open, and the fstat below checks the file actually opened.
  const int fd = ::open(side.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return refuse(errnoText(errno));
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return refuse("it exists and is not a regular file");
  }
  return std::make_shared<FileSink>(side, fd);
}

}  // namespace vesk::detail::libssh
