// The audit log: JSON lines of every request that reached vesk serve, appended to a private
// file, each carrying the hash of the line before it, so that an edit shows. A command's
// request has two lines tied by its request id: the decision and approval, written before the
// command runs, and the outcome after. The log never holds the token or a command's output.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::app {

struct AuditEntry {
  std::chrono::system_clock::time_point time;  // when the request arrived (the end: when it ended)
  std::optional<std::string> requestId;        // ties the lines of one request
  // "start": decided and approved, about to run; "end": the outcome of that run. Absent: the
  // whole answer in one line (nothing ran), and every line of logs before the stages.
  std::optional<std::string> stage;
  std::int64_t peerPid = 0;  // from the socket's peer credentials
  std::int64_t peerUid = 0;
  std::optional<std::int32_t> clientPID;  // as the request gave it; unchecked
  std::optional<std::string> method;      // "listHosts" or "run"
  std::optional<std::string> host;        // as the agent named it
  std::optional<std::string> user;        // the user ssh logs in as
  std::optional<std::string> command;
  std::optional<std::string> risk;      // readOnly, mutating, dangerous
  std::optional<std::string> decision;  // allow, ask, deny, hardBlocked, refused
  // auto, once, session, always, stored, declined, timedOut, withdrawn, nobodyToAsk, refused
  std::optional<std::string> approval;
  std::optional<std::string> reason;   // why it was refused, e.g. "unknown host"
  std::optional<std::uint64_t> count;  // refused connections summed up in this line
  std::optional<std::string> outcome;  // the response's outcome word
  std::optional<int> exitStatus;
  double durationSeconds = 0;
  std::uint64_t outputBytes = 0;  // what the command printed, before capping
  bool operator==(const AuditEntry&) const = default;
};

// Absent optionals are left out. Text that is not UTF-8 is written with U+FFFD in its place.
nlohmann::json encodeAuditEntry(const AuditEntry& entry);
// Fails (with the member at fault) when a required member is missing or a member has the
// wrong type or range; unknown members (the chain's "prev" among them) are ignored. Never
// throws.
std::expected<AuditEntry, std::string> decodeAuditEntry(const nlohmann::json& value);
// One line of the log, its line feed optional.
std::expected<AuditEntry, std::string> decodeAuditLine(std::string_view line);

// The member holding the hash of the line before, and its value for a log's first line.
inline constexpr std::string_view kPreviousMember = "prev";
// SHA-256 of a line's bytes (its line feed left out), as hex; lineHash("") starts a log.
std::string lineHash(std::string_view line);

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

  // Appends the entry as one line with the hash of the line before it, under an exclusive
  // lock on the file, so that concurrent writers (threads or processes) never mix lines or
  // break the chain. A torn last line (a write cut short) is repaired first: ended with a
  // line feed when it holds a whole record, cut off otherwise. Succeeds only when the whole
  // line is on disk; a write the disk took only part of is cut off again and reported.
  std::expected<void, std::string> append(const AuditEntry& entry) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct State;
  AuditLog(std::filesystem::path path, int fd);
  std::filesystem::path path_;
  int fd_ = -1;
  std::unique_ptr<State> state_;
};

}  // namespace vesk::app
