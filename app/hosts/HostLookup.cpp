// Finding the saved host an agent names, and what list_hosts shows of each.

#include "hosts/HostLookup.hpp"

#include "common/Paths.hpp"
#include "common/VisibleText.hpp"
#include "hosts/OpenSSHConfig.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace vesk::app {

// Turns the saved hosts into the list an agent sees and maps the name an agent sends back onto one
// of them. bridgeHosts starts from the file-only list of savedHosts and lets worker threads
// replace the user and port of incomplete entries through resolveWithOpenSSH. findHost then
// compares a request with the saved hosts, using that list for users the file lacks, and
// unknownHostText words the answer when it finds none or several. The lists run parallel: entry i
// of the shown list belongs to saved host i, so no step may reorder or drop entries.
ResolvedHost resolveWithOpenSSH(const SavedHost& host,
                                const std::optional<std::filesystem::path>& sshConfig,
                                const std::string& sshProgram,
                                std::chrono::milliseconds timeLimit) {
  std::optional<std::string> user = host.user;
  std::optional<std::int64_t> port = host.port;
  if (const auto settings = readOpenSSHConfig({.address = host.address,
                                               .user = host.user,
                                               .port = host.port,
                                               .configFile = sshConfig,
                                               .sshProgram = sshProgram,
                                               .timeLimit = timeLimit})) {
    // The answer of ssh replaces even a saved user, unless it fails the check the hosts file
    // applies; then the saved or local user stands.
    if (settings->user && !HostsText::userProblem(*settings->user)) user = settings->user;
    if (settings->port) port = settings->port;
  }
  // Spelled as a conditional rather than value_or so that localUserName runs only when no user is
  // known.
  return {user ? *user : localUserName(), port.value_or(22)};
}

std::vector<MCPBridge::Host> savedHosts(std::span<const SavedHost> hosts) {
  std::vector<MCPBridge::Host> shown;
  shown.reserve(hosts.size());
  std::optional<std::string> me;
  for (const SavedHost& host : hosts) {
    // Looked up at most once, at the first host without a user; by the time me is dereferenced
    // below it is set.
    if (!host.user && !me) me = localUserName();
    shown.push_back(
        {host.name, host.address, host.user ? *host.user : *me, host.port.value_or(22), host.tier});
  }
  return shown;
}

bool allSpelledOut(std::span<const SavedHost> hosts) {
  return std::all_of(hosts.begin(), hosts.end(),
                     [](const SavedHost& host) { return host.user && host.port; });
}

std::vector<MCPBridge::Host> bridgeHosts(std::span<const SavedHost> hosts,
                                         const std::optional<std::filesystem::path>& sshConfig,
                                         const std::string& sshProgram,
                                         const std::atomic<bool>* stop) {
  std::vector<MCPBridge::Host> shown = savedHosts(hosts);
  std::vector<std::size_t> asking;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (!hosts[i].user || !hosts[i].port) asking.push_back(i);
  }
  // Each ssh -G is a process that mostly waits (for its start-up, a Match exec): several at
  // once, a few, so that thousands of hosts take seconds rather than minutes.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // next++ hands each index to exactly one worker, so no two threads write the same element of
    // shown, and the vector is not resized meanwhile. stop is tested before a claim: a query
    // already running finishes and is stored.
    for (std::size_t k; (stop == nullptr || !*stop) && (k = next++) < asking.size();) {
      const std::size_t i = asking[k];
      const ResolvedHost resolved = resolveWithOpenSSH(hosts[i], sshConfig, sshProgram);
      shown[i].user = resolved.user;
      shown[i].port = resolved.port;
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t threads = std::min(kResolvedAtOnce, asking.size());
  // Starts at 1 because the calling thread works too: with 3 hosts to ask about, 2 helpers start;
  // with 20, 7 do. With none, work returns at once.
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  // The workers hold references to locals of this function, so they have to end before it returns.
  for (auto& helper : helpers) helper.join();
  return shown;
}

HostLookup findHost(std::span<const SavedHost> hosts, std::string_view requested,
                    std::span<const MCPBridge::Host> shown) {
  // Names are tried over the whole list first, so a host named like another host's address wins
  // over that address.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (hosts[i].name == requested) return {HostLookup::Kind::found, i, {}};
  }
  // Saved addresses never hold "@", so one in the request separates a user, as for ssh.
  std::string_view address = requested;
  std::optional<std::string_view> user;
  // Splits at the last "@": "a@b@web" asks for user "a@b" at address "web".
  if (const auto at = requested.rfind('@'); at != std::string_view::npos) {
    user = requested.substr(0, at);
    address = requested.substr(at + 1);
  }
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (hosts[i].address != address) continue;
    if (user) {
      // A null pointer means the user is not known, which counts as no match rather than as a
      // wildcard.
      const std::string* expected = hosts[i].user      ? &*hosts[i].user
                                    : i < shown.size() ? &shown[i].user
                                                       : nullptr;
      if (expected == nullptr || *expected != *user) continue;
    }
    matches.push_back(i);
  }
  if (matches.empty()) return {HostLookup::Kind::unknown, 0, {}};
  if (matches.size() == 1) return {HostLookup::Kind::found, matches.front(), {}};
  HostLookup lookup{HostLookup::Kind::ambiguous, 0, {}};
  for (const std::size_t i : matches) lookup.candidates.push_back(hosts[i].name);
  return lookup;
}

std::string unknownHostText(std::span<const SavedHost> hosts, std::string_view requested,
                            const HostLookup& lookup) {
  // Names in a list of many would drown the point; list_hosts shows them all.
  constexpr std::size_t maxNamesListed = 50;
  const auto list = [&](const auto& names) {
    std::string out;
    std::size_t count = 0;
    for (const auto& name : names) {
      // With 53 names, 50 are printed and then ", and 3 more (see list_hosts)".
      if (count == maxNamesListed) {
        out += ", and " + std::to_string(std::size(names) - count) + " more (see list_hosts)";
        break;
      }
      if (count++ > 0) out += ", ";
      out += name;
    }
    return out;
  };
  const std::string shownRequest = quotedText(requested, 100);
  switch (lookup.kind) {
    case HostLookup::Kind::found:
      return {};
    case HostLookup::Kind::ambiguous:
      return shownRequest + " is the address of several saved hosts (" + list(lookup.candidates) +
             "); name one of them.";
    case HostLookup::Kind::unknown:
      break;
  }
  if (hosts.empty()) {
    return "No saved host is named " + shownRequest +
           ", and no hosts are saved yet; the user can add some with `vesk hosts import`.";
  }
  std::vector<std::string_view> names;
  for (const SavedHost& host : hosts) names.push_back(host.name);
  return "No saved host is named " + shownRequest + ". Use one of: " + list(names) + ".";
}

}  // namespace vesk::app
