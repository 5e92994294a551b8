// Commands the person has approved beyond one run: for the session (kept in memory) or
// always (one JSON line each in a file of theirs). An approval is the exact command on one
// saved host, never a pattern: a "*" in a command must not widen it, and letter case and
// spacing inside arguments change what a command does.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::app {

class ApprovalStore {
 public:
  // `file` holds the stored approvals (created 0600 on the first one); nullopt keeps
  // everything in memory.
  explicit ApprovalStore(std::optional<std::filesystem::path> file);

  // Reads the stored approvals; lines that cannot be read are skipped.
  std::expected<void, std::string> load();

  bool approved(std::string_view host, std::string_view command) const;
  void approveForSession(std::string_view host, std::string_view command);
  // Appends to the file; the approval holds for this session even when writing fails.
  std::expected<void, std::string> approveAlways(std::string_view host, std::string_view command);

  // The command as stored: surrounding white space removed, nothing else changed.
  static std::string key(std::string_view command);

 private:
  std::optional<std::filesystem::path> file_;
  std::set<std::pair<std::string, std::string>> approved_;
};

}  // namespace vesk::app
