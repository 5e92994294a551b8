// The host an agent names, found among the saved hosts, and what the agent is shown of them
// (list_hosts): the user and port OpenSSH will really use where the file leaves them out.
#pragma once

#include "hosts/HostsFile.hpp"
#include <vesk/core/MCPBridgeProtocol.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app {

// What OpenSSH will really use for a saved host.
struct ResolvedHost {
  std::string user;
  std::int64_t port = 22;
  bool operator==(const ResolvedHost&) const = default;
};

// The user and port of readOpenSSHConfig for the host's address (with its saved user and
// port given to ssh). Where ssh fails or says nothing usable, falls back to the saved user
// and port, then to the current user and 22.
ResolvedHost resolveWithOpenSSH(const SavedHost& host,
                                const std::optional<std::filesystem::path>& sshConfig,
                                const std::string& sshProgram = "ssh",
                                std::chrono::milliseconds timeLimit = std::chrono::seconds(5));

// The list_hosts entries, in file order: name, the address as saved, and the user and port
// the file gives or, where it leaves them out, those OpenSSH will use. Runs ssh -G once for
// each host that lacks a user or a port, at most kResolvedAtOnce at a time, so callers
// compute this once per (re)load, off any thread that must answer meanwhile. Once `stop` is
// set, no more hosts are asked about (those left keep the saved values).
std::vector<MCPBridge::Host> bridgeHosts(std::span<const SavedHost> hosts,
                                         const std::optional<std::filesystem::path>& sshConfig,
                                         const std::string& sshProgram = "ssh",
                                         const std::atomic<bool>* stop = nullptr);
inline constexpr std::size_t kResolvedAtOnce = 8;

// The list_hosts entries without asking ssh: the file's user and port, and where it leaves
// them out, the current user and port 22 (what ssh uses without a configuration).
std::vector<MCPBridge::Host> savedHosts(std::span<const SavedHost> hosts);

// Whether every host has its user and port in the file (savedHosts is then what ssh uses).
bool allSpelledOut(std::span<const SavedHost> hosts);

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

}  // namespace vesk::app
