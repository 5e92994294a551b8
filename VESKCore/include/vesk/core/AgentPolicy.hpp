// Agent command policy: the risk class of a shell command, the user's per-host rules, and
// the decision that combines them with the host's trust tier and the safety floor.

#pragma once

#include <vesk/core/HostTier.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk {

// Ordered from least to most cautious.
enum class CommandRisk { readOnly, mutating, dangerous };

std::string_view toString(CommandRisk risk);
std::optional<CommandRisk> parseCommandRisk(std::string_view word);

// Sorts a command line into a risk class: fixed keyword tables with plain substring and
// word comparisons on the normalised (lower-case) command, then a shell's reading of it
// (ShellWords) that can only make the class stricter. Whatever is not positively recognised
// as read-only is at least mutating. The tables are built once, safely against concurrent
// first use, and read-only afterwards.
namespace CommandClassifier {

// Fragments that make a command dangerous wherever they occur; some end in a blank.
std::span<const std::string_view> dangerousSubstrings();
// Command words that only read.
std::span<const std::string_view> readHeads();
// Words that make an otherwise read-only command act (chiefly find's).
std::span<const std::string_view> executingFlags();
// git subcommands that only read.
std::span<const std::string_view> gitReadSubs();

// The tables alone: dangerous fragments anywhere, output redirection, line breaks and
// substitutions, then every segment cut at ";", "&" and "|" a read command. Pure and total.
CommandRisk classifyByTables(std::string_view command);

// Never less strict than `classifyByTables`. The shell reading (ShellWords) adds:
// - dangerous: the tables' fragments once quotes are removed; what the reading cannot see
//   through (a program named by an expansion or a pattern, eval of anything but literals,
//   code fed to a shell or an interpreter through a pipe, a here-document, a here-string or
//   a process substitution, texts nested deeper or more numerous than it reads); and the
//   tables' categories in other spellings: a recursive rm, chmod or chown; writes or
//   removals under /etc; other tools' deleting words (dropdb, FLUSHALL, helm uninstall,
//   git branch -D ...); inline interpreter code that runs programs or removes files; force
//   pushes; killing processes; stopping, disabling or masking services; cutting the network;
//   changing logins; reading private keys or credentials; reverse shells;
// - not read-only: any simple command (substitutions, `sh -c` strings, function bodies
//   included) that the segment test does not read, that redirects output to a file, runs
//   with a variable naming a program (PAGER=, GIT_PAGER=, LD_...), gives a read command an
//   option that writes or runs something (sort -o, less +cmd, git --output ...), or gives
//   such a command a word the shell could still turn into an option (-${x}o, "$x" ...).
// An unclosed quote keeps the tables' class for its line. Pure and total.
CommandRisk classify(std::string_view command);

// The command word of one segment: leading assignments without "/" skipped, then one
// "sudo" dropped. Empty when nothing is left. The result is a view into `segment`.
std::string_view head(std::string_view segment);

// Whether one segment (cut at ";", "&", "|") is a recognised read-only command.
bool segmentIsRead(std::string_view segment);

}  // namespace CommandClassifier

enum class AgentRuleKind { allow, ask, deny };

std::string_view toString(AgentRuleKind kind);
std::optional<AgentRuleKind> parseAgentRuleKind(std::string_view word);

// One user rule for a host. JSON form: {"kind": "allow"|"ask"|"deny", "pattern": string}.
struct AgentRule {
  AgentRuleKind kind = AgentRuleKind::ask;
  std::string pattern;

  // Whole-string wildcard match of the normalised pattern against the normalised command:
  // "*" is any run of characters (blanks and the empty run included); every other
  // character, "?" included, is itself. Characters are extended grapheme clusters.
  static bool glob(std::string_view pattern, std::string_view command);
  bool matches(std::string_view command) const { return glob(pattern, command); }

  bool operator==(const AgentRule&) const = default;
};

enum class AgentRuleError {
  notObject,   // the value is not a JSON object (or, for a list, not an array)
  badPattern,  // "pattern" is missing or not a string
  badKind,     // "kind" is missing, not a string, or not one of the three words
};

std::string_view describe(AgentRuleError error);

nlohmann::json toJSON(const AgentRule& rule);
nlohmann::json toJSON(std::span<const AgentRule> rules);
// Never throws. A list fails whole when any of its rules fails.
std::expected<AgentRule, AgentRuleError> decodeAgentRule(const nlohmann::json& value);
std::expected<std::vector<AgentRule>, AgentRuleError> decodeAgentRules(const nlohmann::json& value);

// How far a user's approval reaches. The policy itself does not consult it.
struct ApprovalScope {
  struct Once {
    bool operator==(const Once&) const = default;
  };
  struct Window {
    std::int64_t seconds = 0;
    bool operator==(const Window&) const = default;
  };
  struct Always {
    bool operator==(const Always&) const = default;
  };

  std::variant<Once, Window, Always> value;

  static ApprovalScope once() { return {Once{}}; }
  static ApprovalScope window(std::int64_t seconds) { return {Window{seconds}}; }
  static ApprovalScope always() { return {Always{}}; }

  // True for `once` and every `window`, false for `always`.
  bool isLearnable() const { return !std::holds_alternative<Always>(value); }

  bool operator==(const ApprovalScope&) const = default;
};

// What happens to a command.
struct AgentDecision {
  struct Allow {  // run without asking
    bool operator==(const Allow&) const = default;
  };
  struct Ask {  // ask the user first, showing the risk
    CommandRisk risk = CommandRisk::dangerous;
    bool operator==(const Ask&) const = default;
  };
  struct Deny {  // refused by a user rule
    bool operator==(const Deny&) const = default;
  };
  struct HardBlocked {  // refused by the safety floor; nothing lifts it
    bool operator==(const HardBlocked&) const = default;
  };

  std::variant<Allow, Ask, Deny, HardBlocked> value;

  static AgentDecision allow() { return {Allow{}}; }
  static AgentDecision ask(CommandRisk risk) { return {Ask{risk}}; }
  static AgentDecision deny() { return {Deny{}}; }
  static AgentDecision hardBlocked() { return {HardBlocked{}}; }

  bool operator==(const AgentDecision&) const = default;
};

// "allow", "ask(readOnly)", "deny", "hardBlocked" ...: for messages and test output.
std::string toString(const AgentDecision& decision);

namespace AgentPolicy {

// Floor first (CommandSafety::isBlocked), then deny rules, then the risk class
// (CommandClassifier::classify) with ask and allow rules, then the tier. Precedence is by
// kind, never by position in `rules`. Rules apply to each simple command of the line: a deny
// or ask rule takes effect when it matches the whole line, the line from any of its commands
// on, or any simple command with assignments, wrappers and quoting set aside (`env git -C r
// push` is `git push`). An allow rule lets a command run unasked only when it matches the
// whole line, every simple command is allowed (by an allow rule or by the tier), and so is
// the line from each of its commands on (by an allow rule or by its own class); never a
// dangerous line, one the reading could not parse, or one of more than 16 commands or 64 KiB.
// Appending "; X" never gives a looser decision than X alone. Never looser than
// `decideByTables`. Pure and total.
AgentDecision decide(std::string_view command, HostTier tier, std::span<const AgentRule> rules);

// The same order over the tables alone (isBlockedByTable, classifyByTables), for comparison.
AgentDecision decideByTables(std::string_view command, HostTier tier,
                             std::span<const AgentRule> rules);

}  // namespace AgentPolicy

}  // namespace vesk
