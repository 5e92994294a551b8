// Input: tier byte, then zero-separated fields: the command, then rules whose first byte
// picks the kind. decide must not depend on rule order, must put the floor first, must
// never allow a dangerous command, must be at least as strict as the tables alone, and must
// be no looser for the command appended to another ("ls; X", "cd /tmp && X" ...).
#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/CommandSafety.hpp>
#include <vesk/core/ShellWords.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto tier = static_cast<vesk::HostTier>(data[0] % 3);
  std::vector<std::string> fields(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0)
      fields.emplace_back();
    else
      fields.back() += static_cast<char>(data[i]);
  }
  std::vector<vesk::AgentRule> rules;
  for (std::size_t i = 1; i < fields.size() && rules.size() < 16; ++i) {
    if (fields[i].empty()) continue;
    rules.push_back({static_cast<vesk::AgentRuleKind>(fields[i][0] % 3), fields[i].substr(1)});
  }
  const auto decision = vesk::AgentPolicy::decide(fields[0], tier, rules);
  std::reverse(rules.begin(), rules.end());
  if (vesk::AgentPolicy::decide(fields[0], tier, rules) != decision) __builtin_trap();
  if (vesk::CommandSafety::isBlocked(fields[0]) != (decision == vesk::AgentDecision::hardBlocked()))
    __builtin_trap();
  if (decision == vesk::AgentDecision::allow() &&
      vesk::CommandClassifier::classify(fields[0]) == vesk::CommandRisk::dangerous)
    __builtin_trap();
  // allow < ask(readOnly) < ask(mutating) < ask(dangerous) < deny < hardBlocked
  const auto strictness = [](const vesk::AgentDecision& d) {
    if (std::holds_alternative<vesk::AgentDecision::Allow>(d.value)) return 0;
    if (const auto* ask = std::get_if<vesk::AgentDecision::Ask>(&d.value))
      return 1 + static_cast<int>(ask->risk);
    return std::holds_alternative<vesk::AgentDecision::Deny>(d.value) ? 4 : 5;
  };
  if (strictness(decision) < strictness(vesk::AgentPolicy::decideByTables(fields[0], tier, rules)))
    __builtin_trap();
  if (size > 4096) return 0;
  // Only where a shell parses both (an unclosed quote in X could swallow what follows) and X
  // runs something (an empty command is mutating by the tables).
  const auto complete = [](std::string text) {
    for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    const auto reading = vesk::ShellWords::read(text);
    return reading.complete && !reading.commands.empty();
  };
  static constexpr std::string_view befores[] = {"ls", "cd /tmp", "echo 'a;b'", "x=1", "uptime"};
  static constexpr std::string_view joins[] = {"; ", " && ", " | ", "\n", " || "};
  const std::string joined =
      std::string(befores[(data[0] / 3) % 5]) + std::string(joins[(data[0] / 15) % 5]) + fields[0];
  if (complete(fields[0]) && complete(joined) &&
      strictness(vesk::AgentPolicy::decide(joined, tier, rules)) < strictness(decision))
    __builtin_trap();
  return 0;
}
