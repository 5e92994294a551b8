// The saved hosts: the hosts.toml a person writes, read and checked.
//
//   [[host]]
//   name = "web-1"             # required; what the agent names
//   address = "web-1.internal" # default: the name; may be a ~/.ssh/config alias
//   user = "deploy"            # default: whatever ssh picks
//   port = 22                  # default: whatever ssh picks
//   tier = "prod"              # dev | staging | prod; default prod, the most guarded
//   rules = [ { kind = "deny", pattern = "git push*" } ]
//
// Unknown keys are errors, so a misspelt key never silently drops a rule.
#pragma once

#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/HostTier.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app {

struct SavedHost {
  std::string name;
  std::string address;
  std::optional<std::string> user;
  std::optional<std::int64_t> port;
  HostTier tier = HostTier::prod;
  std::vector<AgentRule> rules;
  bool operator==(const SavedHost&) const = default;
};

// Parses the text of a hosts file. Never throws. An error is one line
// "SOURCE:LINE:COLUMN: what was wrong (what was expected)", pointing at the offending key or
// value. Besides the types, names must be unique and non-empty; names, addresses and users
// hold no control characters; addresses and users are non-empty, hold no blanks, do not
// begin with "-" (ssh would read an option) and addresses hold no "@" (the user goes in
// `user`); ports lie in 1..65535.
std::expected<std::vector<SavedHost>, std::string> parseHosts(std::string_view text,
                                                              std::string_view sourceName);

// Reads and parses the file at `path` (a symbolic link is followed). Refuses, as OpenSSH
// does for its configuration, a file that is not a regular file, is owned by someone other
// than us or root, or is writable by group or others; and likewise a directory holding it
// that others could write to (unless it is sticky, like /tmp), since they could replace the
// file. A missing file is an error that says how to make one.
std::expected<std::vector<SavedHost>, std::string> loadHostsFile(const std::filesystem::path& path);

// Helpers shared with `vesk hosts import`.
namespace HostsText {

// A TOML basic string holding `text` (quotes, backslashes and control characters escaped).
// `text` must be valid UTF-8.
std::string tomlString(std::string_view text);

// Why `name` cannot be a saved host's name or address, or nothing when it can. The rules
// parseHosts applies, so an imported block always loads.
std::optional<std::string> nameProblem(std::string_view name);
std::optional<std::string> addressProblem(std::string_view address);

// Why `user` cannot be a saved host's user, or nothing when it can.
std::optional<std::string> userProblem(std::string_view user);

}  // namespace HostsText

}  // namespace vesk::app
