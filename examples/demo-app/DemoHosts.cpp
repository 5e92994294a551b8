/*
 * Reads the saved hosts from a JSON file and finds one by name for the callers that need its tier
 * and rules. Loading is all or nothing: the first bad entry fails the whole file, so a list that
 * comes back has a known tier for each host. Lookups return a pointer into the caller's vector,
 * which must stay alive and unchanged while it is used.
 */
#include "DemoHosts.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace vesk::demo {

namespace {

std::string loginName() {
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name) {
    return entry->pw_name;
  }
  return "user";
}

}  // namespace

std::expected<std::vector<SavedHost>, std::string> loadHosts(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot open " + path);
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // fails the next check.
  const auto document = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object() || !document.contains("hosts") || !document["hosts"].is_array()) {
    return std::unexpected(path + ": expected an object with a \"hosts\" list");
  }
  std::vector<SavedHost> hosts;
  for (const auto& item : document["hosts"]) {
    const auto text = [&](const char* key) -> std::optional<std::string> {
      if (!item.is_object() || !item.contains(key) || !item[key].is_string()) return std::nullopt;
      return item[key].get<std::string>();
    };
    const auto name = text("name"), host = text("host"), user = text("user"), tier = text("tier");
    const bool portOK =
        item.is_object() && item.contains("port") && item["port"].is_number_integer();
    if (!name || !host || !user || !tier || !portOK || !parseHostTier(*tier)) {
      return std::unexpected(path + ": each host needs name, host, user, port and tier");
    }
    // value() needs an object, which the checks above have established. A missing "rules" reads as
    // an empty list.
    auto rules = decodeAgentRules(item.value("rules", nlohmann::json::array()));
    if (!rules)
      return std::unexpected(path + ": host " + *name + ": " +
                             std::string(describe(rules.error())));
    hosts.push_back(
        SavedHost{MCPBridge::Host{*name, *host, user->empty() ? loginName() : *user,
                                  item["port"].get<std::int64_t>(), *parseHostTier(*tier)},
                  std::move(*rules)});
  }
  return hosts;
}

const SavedHost* findHost(const std::vector<SavedHost>& hosts, const std::string& name) {
  for (const auto& saved : hosts) {
    if (saved.host.name == name) return &saved;
  }
  // A display name wins over a host name, hence the second pass. Two entries with host "localhost"
  // are found by their names, while "localhost" itself gives null.
  const SavedHost* byHost = nullptr;
  for (const auto& saved : hosts) {
    if (saved.host.host != name) continue;
    if (byHost != nullptr) return nullptr;  // ambiguous: treat as unknown
    byHost = &saved;
  }
  return byHost;
}

}  // namespace vesk::demo
