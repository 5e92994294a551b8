// Any bytes as a command: classify never fails, ignores ASCII letter case, and a command the
// floor blocks or the classifier calls dangerous is never allowed, whatever the rules. The
// shell reading is never looser than the tables, and neither quoting a word, putting sudo in
// front nor running another command before it lowers the result.
#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/CommandSafety.hpp>
#include <vesk/core/ShellWords.hpp>

#include <string>
#include <string_view>

namespace {

int strictness(const vesk::AgentDecision& decision) {
  if (std::holds_alternative<vesk::AgentDecision::Allow>(decision.value)) return 0;
  if (const auto* ask = std::get_if<vesk::AgentDecision::Ask>(&decision.value)) {
    return 1 + static_cast<int>(ask->risk);
  }
  if (std::holds_alternative<vesk::AgentDecision::Deny>(decision.value)) return 4;
  return 5;
}

bool isRunChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./~=+-,:@%").find(c) != std::string_view::npos;
}

bool complete(const std::string& command) {
  std::string lowered = command;
  for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return vesk::ShellWords::read(lowered).complete;
}

// A command a shell parses that runs something (an empty one is mutating by the tables).
bool runs(const std::string& command) {
  std::string lowered = command;
  for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  const auto reading = vesk::ShellWords::read(lowered);
  return reading.complete && !reading.commands.empty();
}

// The command with its first plain word single-quoted, or empty when it has none before
// any quoting or expansion character.
std::string quoteFirstWord(const std::string& command) {
  constexpr std::string_view before = " \t\r\n;|&(";
  constexpr std::string_view after = " \t\r\n;|&)";
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (std::string_view("'\"\\$`#<>{}").find(command[i]) != std::string_view::npos) break;
    if (!isRunChar(command[i]) || (i > 0 && before.find(command[i - 1]) == std::string_view::npos))
      continue;
    std::size_t end = i;
    while (end < command.size() && isRunChar(command[end])) ++end;
    if (end < command.size() && after.find(command[end]) == std::string_view::npos) return {};
    return command.substr(0, i) + "'" + command.substr(i, end - i) + "'" + command.substr(end);
  }
  return {};
}

void notLower(const std::string& before, const std::string& after) {
  if (vesk::CommandClassifier::classify(after) < vesk::CommandClassifier::classify(before))
    __builtin_trap();
  if (vesk::CommandSafety::isBlocked(before) && !vesk::CommandSafety::isBlocked(after))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string command(reinterpret_cast<const char*>(data), size);
  const vesk::CommandRisk risk = vesk::CommandClassifier::classify(command);
  std::string upper = command;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (vesk::CommandClassifier::classify(upper) != risk) __builtin_trap();
  if (risk < vesk::CommandClassifier::classifyByTables(command)) __builtin_trap();
  const bool blocked = vesk::CommandSafety::isBlocked(command);
  if (vesk::CommandSafety::isBlockedByTable(command) && !blocked) __builtin_trap();
  const vesk::AgentRule allowAll[] = {{vesk::AgentRuleKind::allow, "*"}};
  for (const auto tier : {vesk::HostTier::dev, vesk::HostTier::staging, vesk::HostTier::prod}) {
    const auto decision = vesk::AgentPolicy::decide(command, tier, allowAll);
    if (blocked != (decision == vesk::AgentDecision::hardBlocked())) __builtin_trap();
    if (risk == vesk::CommandRisk::dangerous && decision == vesk::AgentDecision::allow())
      __builtin_trap();
    if (strictness(decision) <
        strictness(vesk::AgentPolicy::decideByTables(command, tier, allowAll)))
      __builtin_trap();
  }
  if (size > 4096) return 0;
  notLower(command, "sudo " + command);
  if (runs(command) && complete("true; " + command)) notLower(command, "true; " + command);
  // An unclosed quote may leave a line unread, so only lines a shell parses are compared.
  if (const std::string quoted = quoteFirstWord(command);
      !quoted.empty() && complete(command) && complete(quoted)) {
    notLower(command, quoted);
  }
  return 0;
}
