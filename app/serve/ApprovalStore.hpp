// Commands the person has approved beyond one run: for the session (kept in memory) or
// always (one JSON line each in a file of theirs). An approval is the exact command on one
// saved host as one user, never a pattern: a "*" in a command must not widen it, and letter
// case and spacing inside arguments change what a command does.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace vesk::app {

class ApprovalStore {
 public:
  // `file` holds the stored approvals (created 0600 on the first one); nullopt keeps
  // everything in memory.
  explicit ApprovalStore(std::optional<std::filesystem::path> file);

  // Reads the stored approvals, with the checks of the hosts file (readTrustedFile: ours or
  // root's, not writable by others, in a directory others cannot write) and no symbolic link
  // in its place; fails with the reason. Lines that cannot be read are skipped. A line
  // without a user (written before approvals named one) holds for the host's saved user only.
  std::expected<void, std::string> load();

  // How `command` is approved on `host` for `user` (the user the request names, or the
  // host's saved user when it names none), if it is: "session" or "stored". `savedUser` is
  // the user the hosts file gives the host, empty when it gives none (ssh picks one).
  std::optional<std::string_view> approval(std::string_view host, std::string_view user,
                                           std::string_view savedUser,
                                           std::string_view command) const;
  bool approved(std::string_view host, std::string_view user, std::string_view savedUser,
                std::string_view command) const {
    return approval(host, user, savedUser, command).has_value();
  }
  void approveForSession(std::string_view host, std::string_view user, std::string_view command);
  // Appends to the file; the approval holds for this session even when writing fails.
  std::expected<void, std::string> approveAlways(std::string_view host, std::string_view user,
                                                 std::string_view command);

  // The command as stored: surrounding white space removed, nothing else changed.
  static std::string key(std::string_view command);

 private:
  std::optional<std::filesystem::path> file_;
  // host, user (absent: the saved user, from older files), command
  using Key = std::tuple<std::string, std::optional<std::string>, std::string>;
  static bool holds(const std::set<Key>& keys, std::string_view host, std::string_view user,
                    std::string_view savedUser, const std::string& command);
  std::set<Key> stored_;
  std::set<Key> session_;
};

}  // namespace vesk::app
