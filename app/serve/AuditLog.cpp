// The audit log's records, and writing them chained and whole.

#include "serve/AuditLog.hpp"

#include "common/Paths.hpp"
#include <vesk/core/PointInTime.hpp>
#include <vesk/ssh/Sha256.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vesk::app {

namespace {

using nlohmann::json;

// A torn line longer than this is not read to see whether it holds a whole record: it is cut.
constexpr std::size_t kMaxRepairBytes = 8 * 1024 * 1024;
// Lines are searched and hashed in blocks of this size, so a long command does not need a buffer
// of its own length.
constexpr std::size_t kReadBlock = 64 * 1024;

// The default argument is evaluated at each call, so it takes errno as it stands there.
std::string errnoText(int code = errno) { return std::strerror(code); }

// A member that is absent or null leaves `into` empty and still succeeds, so a caller that
// requires one must test for it afterwards. On failure `why` names the member.
template <typename T>
bool readOptional(const json& value, const char* name, std::optional<T>& into, std::string& why) {
  const auto member = value.find(name);
  if (member == value.end() || member->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!member->is_string()) {
      why = std::string(name) + " is not a string";
      return false;
    }
    into = member->template get<std::string>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (!member->is_number_unsigned()) {
      why = std::string(name) + " is not a count";
      return false;
    }
    into = member->template get<std::uint64_t>();
  } else {
    if (!member->is_number_integer()) {
      why = std::string(name) + " is not an integer";
      return false;
    }
    // The parser keeps numbers from zero up as unsigned, so each kind is compared in its own
    // signedness before the cast. For a 32-bit member 3000000000 is over 2147483647 and refused;
    // for a 64-bit one 9223372036854775808 is refused rather than wrapped to a negative number.
    const bool fits =
        member->is_number_unsigned()
            ? member->template get<std::uint64_t>() <=
                  static_cast<std::uint64_t>(std::numeric_limits<T>::max())
            : member->template get<std::int64_t>() >= std::numeric_limits<T>::min() &&
                  member->template get<std::int64_t>() <= std::numeric_limits<T>::max();
    if (!fits) {
      why = std::string(name) + " is out of range";
      return false;
    }
    into = static_cast<T>(member->template get<std::int64_t>());
  }
  return true;
}

// Reads exactly `size` bytes at `offset`.
bool readAt(int fd, char* into, std::size_t size, std::uint64_t offset) {
  for (std::size_t got = 0; got < size;) {
    // pread may give fewer bytes than asked, so each round goes on where the last one stopped.
    const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ends inside the range, which is a failure here: the callers need every
    // byte.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Where the line that ends at `end` (exclusive, its line feed not included) begins.
std::optional<std::uint64_t> lineStart(int fd, std::uint64_t end) {
  std::vector<char> block(kReadBlock);
  for (std::uint64_t pos = end; pos > 0;) {
    // Blocks are read from the end backwards. With end at 100000 the first read takes 65536 bytes
    // at 34464 and the second the 34464 bytes at 0.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(pos, kReadBlock));
    pos -= want;
    if (!readAt(fd, block.data(), want, pos)) return std::nullopt;
    for (std::size_t i = want; i > 0; --i) {
      // i is one past the line feed, so pos + i is the line's first byte: for "ab", a line feed
      // and "cd" with end 5, the line feed is at 2 and the result is 3.
      if (block[i - 1] == '\n') return pos + i;
    }
  }
  // No line feed before `end`: the line is the file's first.
  return 0;
}

// The hash of the bytes [from, to) of the file.
std::optional<std::string> hashOf(int fd, std::uint64_t from, std::uint64_t to) {
  // Must give the digest lineHash gives for the same bytes, since append uses either one as the
  // next line's link.
  Sha256 hash;
  std::vector<char> block(kReadBlock);
  for (std::uint64_t pos = from; pos < to;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(to - pos, kReadBlock));
    if (!readAt(fd, block.data(), want, pos)) return std::nullopt;
    hash.update(std::string_view(block.data(), want));
    pos += want;
  }
  return hash.hexDigest();
}

}  // namespace

// The members written without a test are the ones decodeAuditEntry requires. The link to the line
// before is not set here: append adds it once it holds the lock.
json encodeAuditEntry(const AuditEntry& entry) {
  json out = json::object();
  out["time"] = PointInTime::toJSON(entry.time);
  out["peerPid"] = entry.peerPid;
  out["peerUid"] = entry.peerUid;
  if (entry.clientPID) out["clientPID"] = *entry.clientPID;
  const auto text = [&](const char* name, const std::optional<std::string>& value) {
    if (value) out[name] = *value;
  };
  text("requestId", entry.requestId);
  text("stage", entry.stage);
  text("method", entry.method);
  text("host", entry.host);
  text("user", entry.user);
  text("command", entry.command);
  text("risk", entry.risk);
  text("decision", entry.decision);
  text("approval", entry.approval);
  text("reason", entry.reason);
  if (entry.count) out["count"] = *entry.count;
  text("outcome", entry.outcome);
  if (entry.exitStatus) out["exitStatus"] = *entry.exitStatus;
  out["durationSeconds"] = entry.durationSeconds;
  out["outputBytes"] = entry.outputBytes;
  return out;
}

std::expected<AuditEntry, std::string> decodeAuditEntry(const json& value) {
  if (!value.is_object()) return std::unexpected(std::string("not a JSON object"));
  AuditEntry entry;
  const auto time = value.find("time");
  if (time == value.end()) return std::unexpected(std::string("time is missing"));
  const auto point = PointInTime::fromJSON(*time);
  if (!point) return std::unexpected(std::string("time is not an RFC 3339 time"));
  entry.time = *point;
  std::string why;
  // Read into optionals because the entry's own fields default to 0, which would make a missing
  // uid look like root's.
  std::optional<std::int64_t> pid, uid;
  std::optional<int> exitStatus;
  // Evaluation stops at the first failure, so `why` names the first bad member in this order.
  if (!readOptional(value, "peerPid", pid, why) || !readOptional(value, "peerUid", uid, why) ||
      !readOptional(value, "clientPID", entry.clientPID, why) ||
      !readOptional(value, "requestId", entry.requestId, why) ||
      !readOptional(value, "stage", entry.stage, why) ||
      !readOptional(value, "method", entry.method, why) ||
      !readOptional(value, "host", entry.host, why) ||
      !readOptional(value, "user", entry.user, why) ||
      !readOptional(value, "command", entry.command, why) ||
      !readOptional(value, "risk", entry.risk, why) ||
      !readOptional(value, "decision", entry.decision, why) ||
      !readOptional(value, "approval", entry.approval, why) ||
      !readOptional(value, "reason", entry.reason, why) ||
      !readOptional(value, "count", entry.count, why) ||
      !readOptional(value, "outcome", entry.outcome, why) ||
      !readOptional(value, "exitStatus", exitStatus, why)) {
    return std::unexpected(why);
  }
  if (!pid || !uid) return std::unexpected(std::string("peerPid or peerUid is missing"));
  entry.peerPid = *pid;
  entry.peerUid = *uid;
  entry.exitStatus = exitStatus;
  const auto duration = value.find("durationSeconds");
  // Whole numbers pass too: 2 as well as 2.5.
  if (duration == value.end() || !duration->is_number()) {
    return std::unexpected(std::string("durationSeconds is missing or not a number"));
  }
  entry.durationSeconds = duration->get<double>();
  const auto bytes = value.find("outputBytes");
  if (bytes == value.end() || !bytes->is_number_unsigned()) {
    return std::unexpected(std::string("outputBytes is missing or not a count"));
  }
  entry.outputBytes = bytes->get<std::uint64_t>();
  return entry;
}

std::expected<AuditEntry, std::string> decodeAuditLine(std::string_view line) {
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("not JSON"));
  return decodeAuditEntry(value);
}

std::string lineHash(std::string_view line) { return Sha256::hex(line); }

std::filesystem::path defaultAuditPath() { return stateDir() / "audit.jsonl"; }

// What this writer knows of the file's end, to spare re-reading the last line each time.
struct AuditLog::State {
  // Guards the two fields below. A mutex cannot be moved, so the state lives behind a pointer and
  // the log itself stays movable.
  std::mutex mutex;
  std::optional<std::uint64_t> end;  // the file's size after our last line
  std::string lastHash;              // that line's hash
};

AuditLog::AuditLog(std::filesystem::path path, int fd)
    : path_(std::move(path)), fd_(fd), state_(std::make_unique<State>()) {}

std::expected<AuditLog, std::string> AuditLog::open(const std::filesystem::path& file) {
  if (auto dir = ensurePrivateDir(file.parent_path()); !dir) return std::unexpected(dir.error());
  // Read as well as written: appending reads the last line for its hash.
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected("cannot open the audit log " + file.string() + ": " + errnoText());
  }
  // The log owns the descriptor from here on, so each early return below closes it.
  AuditLog log(file, fd);
  struct stat info{};
  // Asks about the open descriptor, not the path, so the checks hold for the very file that will
  // be written.
  if (::fstat(fd, &info) != 0) {
    return std::unexpected("cannot read " + file.string() + ": " + errnoText());
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(file.string() + " is not a regular file");
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(file.string() + " belongs to another user");
  }
  // Tests the group and other bits: 0644 leaves 044 and is tightened, 0600 leaves 0 and needs no
  // call.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    return std::unexpected("cannot make " + file.string() + " private: " + errnoText());
  }
  return log;
}

// The source is left with -1 and no state: its destructor closes nothing, and append on it reports
// that the log is not open.
AuditLog::AuditLog(AuditLog&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      state_(std::move(other.state_)) {}

AuditLog& AuditLog::operator=(AuditLog&& other) noexcept {
  // Without this test, assigning a log to itself would close its own descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    state_ = std::move(other.state_);
  }
  return *this;
}

AuditLog::~AuditLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> AuditLog::append(const AuditEntry& entry) const {
  if (fd_ < 0 || !state_) return std::unexpected(std::string("the audit log is not open"));
  const auto failed = [&](const std::string& what, int code) {
    return std::unexpected("cannot write " + path_.string() + ": " + what + errnoText(code));
  };
  json value = encodeAuditEntry(entry);

  // Threads share the descriptor, and with it the file lock: the mutex keeps them apart, the
  // lock keeps other processes out.
  std::lock_guard guard(state_->mutex);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return failed("cannot lock it: ", errno);
  }
  // Releases the file lock on every return below. It is destroyed before the guard, so the mutex
  // is still held while the lock goes.
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{fd_};

  struct stat info{};
  if (::fstat(fd_, &info) != 0) return failed("", errno);
  auto size = static_cast<std::uint64_t>(info.st_size);
  // An unknown end never equals a size, so the first append comes in here. When the size is the
  // one we left, lastHash is still the last line's and nothing is read. The end stays unknown
  // until the write is settled, so a failure in between makes the next append read again.
  if (state_->end != size) {
    // Another writer came between, or this is our first line: read the file's end.
    state_->end.reset();
    // Preset to a line feed so that an empty file counts as having no torn line.
    char last = '\n';
    if (size > 0 && !readAt(fd_, &last, 1, size - 1)) return failed("cannot read it: ", errno);
    if (last != '\n') {
      // The file's last byte belongs to the torn line, so the search ends at size itself.
      const auto start = lineStart(fd_, size);
      if (!start) return failed("cannot read it: ", errno);
      const std::uint64_t torn = size - *start;
      bool whole = false;
      if (torn <= kMaxRepairBytes) {
        std::string fragment(static_cast<std::size_t>(torn), '\0');
        if (!readAt(fd_, fragment.data(), fragment.size(), *start)) {
          return failed("cannot read it: ", errno);
        }
        whole = decodeAuditLine(fragment).has_value();
      }
      if (whole) {
        // Only its line feed was lost.
        if (::write(fd_, "\n", 1) != 1) return failed("", errno);
        ++size;
      } else {
        // Cuts back to just after the last whole line: with 300 bytes and the last line feed at
        // 249, start is 250 and the 50 torn bytes go.
        if (::ftruncate(fd_, static_cast<off_t>(*start)) != 0) return failed("", errno);
        size = *start;
      }
    }
    std::optional<std::string> previous = lineHash("");
    if (size > 0) {
      // size - 1 leaves out the final line feed, which would otherwise be found at once and give
      // an empty line. With line feeds at 199 and 299 in 300 bytes, the bytes from 200 up to 299
      // are hashed.
      const auto start = lineStart(fd_, size - 1);
      previous = start ? hashOf(fd_, *start, size - 1) : std::nullopt;
    }
    if (!previous) return failed("cannot read it: ", errno);
    state_->lastHash = std::move(*previous);
  }

  // The link is part of the line that gets hashed, so each hash depends on all the lines before
  // it: changing an earlier line no longer matches the link in the next.
  value[kPreviousMember] = state_->lastHash;
  // Line feeds inside a command are escaped, so the only raw one is the record's end, which
  // lineStart relies on.
  std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace);
  // Hashed before the line feed is added, to agree with the hash read back from the file.
  const std::string hash = lineHash(line);
  line += '\n';
  ssize_t n = 0;
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) {
    // A short write sets no errno, so a full disk is reported. The code is taken before ftruncate
    // can change errno.
    const int code = n < 0 ? errno : ENOSPC;
    // A part of a line would break the one after it: take it back.
    if (n <= 0 || ::ftruncate(fd_, static_cast<off_t>(size)) == 0) {
      // The file ends where it did before, and lastHash still belongs to its last line, so the
      // next append need not read it again.
      state_->end = size;
    } else {
      // A part of the line is still there; forgetting the end makes the next append find and
      // repair it.
      state_->end.reset();
    }
    return failed(n > 0 ? "the disk took only part of a line: " : "", code);
  }
  // Size and hash change together, and only after the whole line was taken: 300 bytes plus a line
  // of 120 gives 420, and an append that finds 420 goes straight to writing.
  state_->end = size + line.size();
  state_->lastHash = hash;
  return {};
}

}  // namespace vesk::app
