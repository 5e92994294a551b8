#pragma once

// The demo's saved hosts: a JSON file of hosts, each with a tier and a few rules.

#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/MCPBridgeProtocol.hpp>

#include <expected>
#include <string>
#include <vector>

namespace vesk::demo {

struct SavedHost {
  MCPBridge::Host host;
  std::vector<AgentRule> rules;
};

// Reads {"hosts": [{"name", "host", "user", "port", "tier", "rules": [...]}, ...]}. An empty
// "user" stands for the user running the demo. Fails with a readable reason.
std::expected<std::vector<SavedHost>, std::string> loadHosts(const std::string& path);

// By display name; failing that, by host name when exactly one saved host has it.
const SavedHost* findHost(const std::vector<SavedHost>& hosts, const std::string& name);

}  // namespace vesk::demo
