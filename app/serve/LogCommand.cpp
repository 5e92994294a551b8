// Reading the audit log back: the table, the raw lines, and the chain check.

#include "serve/LogCommand.hpp"

#include "common/VisibleText.hpp"
#include "serve/AuditLog.hpp"
#include <vesk/core/PointInTime.hpp>
#include <vesk/ssh/Sha256.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vesk::app {

namespace {

// A line longer than this cannot be one we wrote (a request line is at most 1 MiB, and the
// command is the only long member); reading backwards skips it rather than holding it.
constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;
constexpr std::size_t kReadBlock = 64 * 1024;

std::string errnoText() { return std::strerror(errno); }

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int open) : fd(open) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The audit log opened for reading; where there is none or it cannot be read, that is said
// and the exit status to end with is returned instead.
std::expected<Descriptor, int> openLog(const std::filesystem::path& auditFile, std::ostream& out,
                                       std::ostream& err) {
  Descriptor file{::open(auditFile.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0 && errno == ENOENT) {
    out << "No audit entry yet (" << auditFile.string() << " does not exist).\n";
    return std::unexpected(0);
  }
  if (file.fd < 0) {
    err << "vesk: cannot read " << auditFile.string() << ": " << errnoText() << "\n";
    return std::unexpected(1);
  }
  return file;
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

// One request: its only line, or its start line with the end line when there is one.
struct Request {
  AuditEntry entry;
  std::optional<AuditEntry> end;
};

std::vector<std::string> tableRow(const Request& request) {
  const AuditEntry& entry = request.entry;
  const bool started = entry.stage == "start";
  const AuditEntry& result = request.end ? *request.end : entry;
  std::string decision = entry.decision.value_or("-");
  if (entry.approval && entry.approval != entry.decision) decision += "/" + *entry.approval;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", result.durationSeconds);
  std::string command;
  if (entry.command) {
    command = visibleText(*entry.command);
  } else if (entry.method) {
    command = "(" + visibleText(*entry.method) + ")";
  }
  const auto note = [&](const std::string& text) {
    command += (command.empty() ? "" : "  ") + ("(" + text + ")");
  };
  if (entry.reason) note(visibleText(*entry.reason));
  if (started && !request.end) note("no outcome recorded");
  const bool hasOutcome = !started || request.end;
  return {timeText(entry.time),
          entry.host ? visibleText(*entry.host) : "-",
          entry.user ? visibleText(*entry.user) : "-",
          entry.risk ? visibleText(*entry.risk) : "-",
          visibleText(decision),
          hasOutcome && result.outcome ? visibleText(*result.outcome) : "-",
          hasOutcome && result.exitStatus ? std::to_string(*result.exitStatus) : "-",
          hasOutcome ? seconds : "-",
          command};
}

}  // namespace

int logCommand(const std::filesystem::path& auditFile, std::size_t lastN, bool json,
               std::ostream& out, std::ostream& err) {
  const auto file = openLog(auditFile, out, err);
  if (!file) return file.error();
  std::vector<std::string> lines;          // newest first
  std::vector<Request> requests;           // newest first, by their first line
  std::map<std::string, AuditEntry> ends;  // end lines whose start is further up
  std::size_t malformed = 0;
  const auto read = eachLineFromEnd(file->fd, [&](std::string_view line) {
    auto entry = decodeAuditLine(line);
    if (!entry) {
      ++malformed;
      return true;
    }
    if (json) {
      lines.emplace_back(line);
      return lines.size() < lastN;
    }
    if (entry->stage == "end" && entry->requestId) {
      ends.insert_or_assign(*entry->requestId, std::move(*entry));
      return true;
    }
    Request request{std::move(*entry), std::nullopt};
    if (request.entry.stage == "start" && request.entry.requestId) {
      if (auto found = ends.find(*request.entry.requestId); found != ends.end()) {
        request.end = std::move(found->second);
        ends.erase(found);
      }
    }
    requests.push_back(std::move(request));
    return requests.size() < lastN;
  });
  if (!read) {
    err << "vesk: cannot read " << auditFile.string() << ": " << read.error() << "\n";
    return 1;
  }
  if (malformed > 0) {
    err << "vesk: skipped " << malformed << " malformed line" << (malformed == 1 ? "" : "s")
        << " in " << auditFile.string() << "\n";
  }
  if (json) {
    std::reverse(lines.begin(), lines.end());
    for (const auto& line : lines) out << line << "\n";
    return 0;
  }
  std::reverse(requests.begin(), requests.end());
  if (requests.empty()) {
    out << "No audit entry yet in " << auditFile.string() << ".\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  rows.push_back(
      {"TIME (UTC)", "HOST", "USER", "RISK", "DECISION", "OUTCOME", "EXIT", "SECONDS", "COMMAND"});
  for (const auto& request : requests) rows.push_back(tableRow(request));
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

int verifyLogCommand(const std::filesystem::path& auditFile, std::ostream& out, std::ostream& err) {
  const auto file = openLog(auditFile, out, err);
  if (!file) return file.error();
  const std::string name = auditFile.string();
  std::uint64_t number = 0;     // of the line being read
  std::uint64_t unchained = 0;  // lines from before the chain
  bool chained = false;
  std::string previous = lineHash("");
  std::string line;
  // Checks one whole line; false (said on `err`) when it does not follow.
  const auto check = [&]() -> bool {
    ++number;
    const auto value = nlohmann::json::parse(line, nullptr, false);
    const auto prev = value.is_object() ? value.find(kPreviousMember) : value.end();
    const bool carries = value.is_object() && prev != value.end() && prev->is_string();
    if (!carries) {
      if (chained) {
        err << "vesk: " << name << ":" << number
            << ": carries no hash of the line before it: it was added or changed by hand\n";
        return false;
      }
      ++unchained;
    } else {
      if (prev->get<std::string>() != previous) {
        if (number == 1) {
          err << "vesk: " << name
              << ":1: is not where the log began: lines before it were removed, or it was "
                 "changed\n";
        } else {
          err << "vesk: " << name << ":" << number << ": does not follow line " << number - 1
              << ": that line was changed, or lines were removed or inserted between them\n";
        }
        return false;
      }
      chained = true;
    }
    previous = lineHash(line);
    return true;
  };
  std::vector<char> block(kReadBlock);
  for (;;) {
    const ssize_t n = ::read(file->fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err << "vesk: cannot read " << name << ": " << errnoText() << "\n";
      return 1;
    }
    if (n == 0) break;
    std::string_view chunk(block.data(), static_cast<std::size_t>(n));
    for (std::size_t feed; (feed = chunk.find('\n')) != std::string_view::npos;) {
      line.append(chunk.substr(0, feed));
      if (!check()) return 1;
      line.clear();
      chunk.remove_prefix(feed + 1);
    }
    line.append(chunk);
  }
  if (!line.empty()) {
    err << "vesk: " << name << ":" << number + 1
        << ": the last line is cut short (vesk repairs it before its next line)\n";
    return 1;
  }
  out << name << ": " << number << " line" << (number == 1 ? "" : "s")
      << " checked, each follows the one before it";
  if (unchained > 0) {
    out << " (the first " << unchained << " predate" << (unchained == 1 ? "s" : "")
        << " the chain of hashes and cannot be checked)";
  }
  out << ".\n";
  return 0;
}

}  // namespace vesk::app
