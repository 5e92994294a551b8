// Any bytes as a command: classify never fails, ignores ASCII letter case, and a command the
// floor blocks or the classifier calls dangerous is never allowed, whatever the rules.
#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/CommandSafety.hpp>

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string command(reinterpret_cast<const char*>(data), size);
  const vesk::CommandRisk risk = vesk::CommandClassifier::classify(command);
  std::string upper = command;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (vesk::CommandClassifier::classify(upper) != risk) __builtin_trap();
  const vesk::AgentRule allowAll[] = {{vesk::AgentRuleKind::allow, "*"}};
  for (const auto tier : {vesk::HostTier::dev, vesk::HostTier::staging, vesk::HostTier::prod}) {
    const auto decision = vesk::AgentPolicy::decide(command, tier, allowAll);
    if (vesk::CommandSafety::isBlocked(command) && decision != vesk::AgentDecision::hardBlocked())
      __builtin_trap();
    if (risk == vesk::CommandRisk::dangerous && decision == vesk::AgentDecision::allow())
      __builtin_trap();
  }
  return 0;
}
