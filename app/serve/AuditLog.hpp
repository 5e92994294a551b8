// The audit log: one JSON line per request that reached vesk serve, appended to a private
// file. It never holds the token or a command's output.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::app {

struct AuditEntry {
  std::chrono::system_clock::time_point time;  // when the request arrived
  std::int64_t peerPid = 0;                    // from the socket's peer credentials
  std::int64_t peerUid = 0;
  std::optional<std::int32_t> clientPID;  // as the request gave it; unchecked
  std::optional<std::string> method;      // "listHosts" or "run"
  std::optional<std::string> host;        // as the agent named it
  std::optional<std::string> user;
  std::optional<std::string> command;
  std::optional<std::string> risk;      // readOnly, mutating, dangerous
  std::optional<std::string> decision;  // allow, ask, deny, hardBlocked, refused
  // auto, once, session, always, stored, declined, timedOut, withdrawn, nobodyToAsk, refused
  std::optional<std::string> approval;
  std::optional<std::string> reason;   // why it was refused, e.g. "unknown host"
  std::optional<std::string> outcome;  // the response's outcome word
  std::optional<int> exitStatus;
  double durationSeconds = 0;
  std::uint64_t outputBytes = 0;  // what the command printed, before capping
  bool operator==(const AuditEntry&) const = default;
};

// Absent optionals are left out. Text that is not UTF-8 is written with U+FFFD in its place.
nlohmann::json encodeAuditEntry(const AuditEntry& entry);
// Fails (with the member at fault) when a required member is missing or a member has the
// wrong type or range; unknown members are ignored. Never throws.
std::expected<AuditEntry, std::string> decodeAuditEntry(const nlohmann::json& value);
// One line of the log, its line feed optional.
std::expected<AuditEntry, std::string> decodeAuditLine(std::string_view line);

// stateDir() / "audit.jsonl".
std::filesystem::path defaultAuditPath();

class AuditLog {
 public:
  // Opens `file` for appending, creating it 0600 and its directory 0700. Refuses a file that
  // is a symbolic link, not a regular file, or another user's; tightens a file of ours that
  // others may read.
  static std::expected<AuditLog, std::string> open(const std::filesystem::path& file);

  AuditLog(AuditLog&& other) noexcept;
  AuditLog& operator=(AuditLog&& other) noexcept;
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;
  ~AuditLog();

  // Appends the entry as one line with a single write, so lines from concurrent writers
  // (threads or processes) never mix. Safe to call from several threads.
  std::expected<void, std::string> append(const AuditEntry& entry) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  AuditLog(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// `vesk log`: the last `lastN` well-formed entries of `auditFile`, oldest first, as a table on
// `out` (or with `json` the lines as stored). Reads the file from its end, so a long log is not
// loaded whole. A missing or empty log says so and succeeds; malformed lines are skipped with
// a note on `err`. 0 success, 1 when the file cannot be read.
int logCommand(const std::filesystem::path& auditFile, std::size_t lastN, bool json,
               std::ostream& out, std::ostream& err);

}  // namespace vesk::app
