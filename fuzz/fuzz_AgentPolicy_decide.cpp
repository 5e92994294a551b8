// Input: tier byte, then zero-separated fields: the command, then rules whose first byte
// picks the kind. decide must not depend on rule order, must put the floor first, must
// never allow a dangerous command, and must be at least as strict as the tables alone.
#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/CommandSafety.hpp>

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
  return 0;
}
