// The audit log of every request, and `vesk log`, which reads it back.

#include "serve/AuditLog.hpp"

#include "common/Paths.hpp"
#include "common/VisibleText.hpp"
#include <vesk/core/PointInTime.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vesk::app {

namespace {

using nlohmann::json;

// A line longer than this cannot be one we wrote (a request line is at most 1 MiB, and the
// command is the only long member); reading backwards skips it rather than holding it.
constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;
constexpr std::size_t kReadBlock = 64 * 1024;

std::string errnoText() { return std::strerror(errno); }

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
  } else {
    if (!member->is_number_integer()) {
      why = std::string(name) + " is not an integer";
      return false;
    }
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

// Calls `line` for each line of the open file `fd`, last first, until it returns false.
// Lines over kMaxLineBytes are passed as empty views (so they count as malformed).
template <typename Visit>
std::expected<void, std::string> eachLineFromEnd(int fd, Visit&& line) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return std::unexpected(errnoText());
  auto pos = static_cast<std::uint64_t>(info.st_size);
  std::string pending;  // the start of the file's part already read, up to its first line feed
  bool overlong = false;
  std::vector<char> block(kReadBlock);
  while (pos > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pos, kReadBlock));
    pos -= want;
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, block.data() + got, want - got, static_cast<off_t>(pos + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errnoText());
      if (n == 0) return std::unexpected(std::string("the file shrank while it was read"));
      got += static_cast<std::size_t>(n);
    }
    std::string_view chunk(block.data(), want);
    // Every line feed in the chunk ends the line after it.
    for (std::size_t end = chunk.size(); end > 0;) {
      const std::size_t feed = chunk.rfind('\n', end - 1);
      if (feed == std::string_view::npos) {
        if (!overlong) {
          pending.insert(0, chunk.substr(0, end));
          if (pending.size() > kMaxLineBytes) {
            overlong = true;
            pending.clear();
            pending.shrink_to_fit();
          }
        }
        break;
      }
      if (!overlong) pending.insert(0, chunk.substr(feed + 1, end - feed - 1));
      const bool go = (overlong || !pending.empty()) ? line(std::string_view(pending)) : true;
      if (!go) return {};
      pending.clear();
      overlong = false;
      end = feed;
    }
  }
  if (overlong || !pending.empty()) line(std::string_view(pending));
  return {};
}

// Code points, which is what a terminal gives most of these texts.
std::size_t width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string timeText(std::chrono::system_clock::time_point time) {
  std::string text = PointInTime::encode(time);  // 2026-12-16T08:53:37.123456789Z
  text.resize(19);
  text[10] = ' ';
  return text;
}

std::vector<std::string> tableRow(const AuditEntry& entry) {
  std::string decision = entry.decision.value_or("-");
  if (entry.approval && entry.approval != entry.decision) decision += "/" + *entry.approval;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", entry.durationSeconds);
  std::string command;
  if (entry.command) {
    command = visibleText(*entry.command);
  } else if (entry.method) {
    command = "(" + visibleText(*entry.method) + ")";
  }
  if (entry.reason)
    command += (command.empty() ? "" : "  ") + ("(" + visibleText(*entry.reason) + ")");
  return {timeText(entry.time),
          entry.host ? visibleText(*entry.host) : "-",
          entry.user ? visibleText(*entry.user) : "-",
          entry.risk ? visibleText(*entry.risk) : "-",
          visibleText(decision),
          entry.outcome ? visibleText(*entry.outcome) : "-",
          entry.exitStatus ? std::to_string(*entry.exitStatus) : "-",
          seconds,
          command};
}

}  // namespace

json encodeAuditEntry(const AuditEntry& entry) {
  json out = json::object();
  out["time"] = PointInTime::toJSON(entry.time);
  out["peerPid"] = entry.peerPid;
  out["peerUid"] = entry.peerUid;
  if (entry.clientPID) out["clientPID"] = *entry.clientPID;
  const auto text = [&](const char* name, const std::optional<std::string>& value) {
    if (value) out[name] = *value;
  };
  text("method", entry.method);
  text("host", entry.host);
  text("user", entry.user);
  text("command", entry.command);
  text("risk", entry.risk);
  text("decision", entry.decision);
  text("approval", entry.approval);
  text("reason", entry.reason);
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
  std::optional<std::int64_t> pid, uid;
  std::optional<int> exitStatus;
  if (!readOptional(value, "peerPid", pid, why) || !readOptional(value, "peerUid", uid, why) ||
      !readOptional(value, "clientPID", entry.clientPID, why) ||
      !readOptional(value, "method", entry.method, why) ||
      !readOptional(value, "host", entry.host, why) ||
      !readOptional(value, "user", entry.user, why) ||
      !readOptional(value, "command", entry.command, why) ||
      !readOptional(value, "risk", entry.risk, why) ||
      !readOptional(value, "decision", entry.decision, why) ||
      !readOptional(value, "approval", entry.approval, why) ||
      !readOptional(value, "reason", entry.reason, why) ||
      !readOptional(value, "outcome", entry.outcome, why) ||
      !readOptional(value, "exitStatus", exitStatus, why)) {
    return std::unexpected(why);
  }
  if (!pid || !uid) return std::unexpected(std::string("peerPid or peerUid is missing"));
  entry.peerPid = *pid;
  entry.peerUid = *uid;
  entry.exitStatus = exitStatus;
  const auto duration = value.find("durationSeconds");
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

std::filesystem::path defaultAuditPath() { return stateDir() / "audit.jsonl"; }

std::expected<AuditLog, std::string> AuditLog::open(const std::filesystem::path& file) {
  if (auto dir = ensurePrivateDir(file.parent_path()); !dir) return std::unexpected(dir.error());
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected("cannot open the audit log " + file.string() + ": " + errnoText());
  }
  AuditLog log(file, fd);
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    return std::unexpected("cannot read " + file.string() + ": " + errnoText());
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(file.string() + " is not a regular file");
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(file.string() + " belongs to another user");
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    return std::unexpected("cannot make " + file.string() + " private: " + errnoText());
  }
  return log;
}

AuditLog::AuditLog(AuditLog&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

AuditLog& AuditLog::operator=(AuditLog&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AuditLog::~AuditLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> AuditLog::append(const AuditEntry& entry) const {
  if (fd_ < 0) return std::unexpected(std::string("the audit log is not open"));
  const std::string line =
      encodeAuditEntry(entry).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  // O_APPEND makes each write land whole at the end; a retry after a partial write could
  // split a line, so a partial write is reported instead.
  ssize_t n = 0;
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected("cannot write " + path_.string() + ": " + errnoText());
  if (static_cast<std::size_t>(n) != line.size()) {
    return std::unexpected("cannot write " + path_.string() +
                           ": the disk took only part of a line");
  }
  return {};
}

int logCommand(const std::filesystem::path& auditFile, std::size_t lastN, bool json,
               std::ostream& out, std::ostream& err) {
  const int fd = ::open(auditFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    out << "No audit entry yet (" << auditFile.string() << " does not exist).\n";
    return 0;
  }
  if (fd < 0) {
    err << "vesk: cannot read " << auditFile.string() << ": " << errnoText() << "\n";
    return 1;
  }
  struct Kept {
    std::string line;
    AuditEntry entry;
  };
  std::vector<Kept> kept;  // newest first
  std::size_t malformed = 0;
  const auto read = eachLineFromEnd(fd, [&](std::string_view line) {
    if (kept.size() >= lastN) return false;
    auto entry = decodeAuditLine(line);
    if (!entry) {
      ++malformed;
      return true;
    }
    kept.push_back({std::string(line), std::move(*entry)});
    return kept.size() < lastN;
  });
  ::close(fd);
  if (!read) {
    err << "vesk: cannot read " << auditFile.string() << ": " << read.error() << "\n";
    return 1;
  }
  if (malformed > 0) {
    err << "vesk: skipped " << malformed << " malformed line" << (malformed == 1 ? "" : "s")
        << " in " << auditFile.string() << "\n";
  }
  std::reverse(kept.begin(), kept.end());
  if (json) {
    for (const auto& one : kept) out << one.line << "\n";
    return 0;
  }
  if (kept.empty()) {
    out << "No audit entry yet in " << auditFile.string() << ".\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  rows.push_back(
      {"TIME (UTC)", "HOST", "USER", "RISK", "DECISION", "OUTCOME", "EXIT", "SECONDS", "COMMAND"});
  for (const auto& one : kept) rows.push_back(tableRow(one.entry));
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  for (const auto& row : rows) {
    std::string text;
    for (std::size_t i = 0; i < row.size(); ++i) {
      text += row[i];
      if (i + 1 < row.size()) text.append(widths[i] - width(row[i]) + 2, ' ');
    }
    out << text << "\n";
  }
  return 0;
}

}  // namespace vesk::app
