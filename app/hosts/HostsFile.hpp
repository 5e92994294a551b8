#pragma once

// The saved hosts: the hosts.toml a person writes, the lookup of the host an agent names,
// and what OpenSSH will really use for each of them.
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

#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/HostTier.hpp>
#include <vesk/core/MCPBridgeProtocol.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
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

// configDir() / "hosts.toml".
std::filesystem::path defaultHostsPath();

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

// What OpenSSH will really use for a saved host.
struct ResolvedHost {
  std::string user;
  std::int64_t port = 22;
  bool operator==(const ResolvedHost&) const = default;
};

// Runs `sshProgram -G [-F sshConfig] [-p port] [-l user] -- address` (by argv, stdin from
// /dev/null, stderr discarded, at most `timeLimit` and 256 KiB of output, then its process
// group is killed; ssh -G connects nowhere but runs the config's Match exec commands)
// and reads its "user" and "port" lines. Where ssh fails or says nothing usable, falls back
// to the saved user and port, then to the current user and 22.
ResolvedHost resolveWithOpenSSH(const SavedHost& host,
                                const std::optional<std::filesystem::path>& sshConfig,
                                const std::string& sshProgram = "ssh",
                                std::chrono::milliseconds timeLimit = std::chrono::seconds(5));

// The list_hosts entries, in file order: name, the address as saved, and the user and port
// the file gives or, where it leaves them out, those OpenSSH will use. Runs ssh -G once for
// each host that lacks a user or a port, so callers compute this once per (re)load.
std::vector<MCPBridge::Host> bridgeHosts(std::span<const SavedHost> hosts,
                                         const std::optional<std::filesystem::path>& sshConfig,
                                         const std::string& sshProgram = "ssh");

struct HostLookup {
  enum class Kind { found, unknown, ambiguous };
  Kind kind = Kind::unknown;
  std::size_t index = 0;                // into the saved hosts, when found
  std::vector<std::string> candidates;  // names sharing the address, when ambiguous
  bool operator==(const HostLookup&) const = default;
};

// The saved host an agent means by `requested`: a saved name first (exact), then an address
// that exactly one saved host has, or "user@address" where the user is the host's user as
// the agent was shown it. `shown` is bridgeHosts(hosts, ...) (same order); it gives that user
// for hosts whose file entry has none. Without it such a host matches no "user@address".
// Several hosts with the address (and user): ambiguous, with their names in file order.
HostLookup findHost(std::span<const SavedHost> hosts, std::string_view requested,
                    std::span<const MCPBridge::Host> shown = {});

// The answer an agent gets when `requested` is unknown or ambiguous: says so and names the
// saved hosts to use instead. Valid UTF-8 whatever `requested` holds (control characters
// and bytes that are not UTF-8 escaped, long names cut). Empty when the lookup found a host.
std::string unknownHostText(std::span<const SavedHost> hosts, std::string_view requested,
                            const HostLookup& lookup);

// Helpers shared with `vesk hosts import`.
namespace HostsText {

// A TOML basic string holding `text` (quotes, backslashes and control characters escaped).
// `text` must be valid UTF-8.
std::string tomlString(std::string_view text);

// Why `name` cannot be a saved host's name or address, or nothing when it can. The rules
// parseHosts applies, so an imported block always loads.
std::optional<std::string> nameProblem(std::string_view name);
std::optional<std::string> addressProblem(std::string_view address);

// `text` between double quotes, safe to show anywhere: quotes and backslashes escaped,
// control characters and bytes that are not UTF-8 as \xNN, cut after `limit` bytes.
std::string quoted(std::string_view text, std::size_t limit = 200);

}  // namespace HostsText

}  // namespace vesk::app
