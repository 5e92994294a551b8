// The command classifier's tables, the user's rules and their wildcard, and the decision that
// combines them with the tier and the floor.

#include "CommandReading.hpp"
#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/CommandSafety.hpp>
#include <vesk/core/ShellWords.hpp>

#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vesk {

std::string_view toString(CommandRisk risk) {
  switch (risk) {
    case CommandRisk::readOnly:
      return "readOnly";
    case CommandRisk::mutating:
      return "mutating";
    case CommandRisk::dangerous:
      return "dangerous";
  }
  return "dangerous";
}

std::optional<CommandRisk> parseCommandRisk(std::string_view word) {
  if (word == "readOnly") return CommandRisk::readOnly;
  if (word == "mutating") return CommandRisk::mutating;
  if (word == "dangerous") return CommandRisk::dangerous;
  return std::nullopt;
}

namespace CommandClassifier {

namespace {

constexpr std::array<std::string_view, 30> kDangerous = {"rm -rf",           "rm -fr",
                                                         "rm -r ",           "git push --force",
                                                         "git push -f",      "push --force",
                                                         "git reset --hard", "git clean -",
                                                         "checkout -- .",    "systemctl restart",
                                                         "systemctl stop",   "systemctl disable",
                                                         "service ",         "kill ",
                                                         "killall",          "pkill",
                                                         "drop table",       "drop database",
                                                         "truncate",         "dd ",
                                                         "chmod -r",         "chown -r",
                                                         "> /etc/",          "docker rm",
                                                         "docker rmi",       "docker system prune",
                                                         "kubectl delete",   "terraform destroy",
                                                         "npm publish",      "make deploy"};

constexpr std::array<std::string_view, 52> kReadHeads = {
    "ls",      "cat",       "pwd",      "cd",       "echo",    "head", "tail",     "less",
    "more",    "wc",        "grep",     "egrep",    "fgrep",   "rg",   "find",     "which",
    "whereis", "type",      "file",     "stat",     "du",      "df",   "free",     "ps",
    "top",     "htop",      "uptime",   "whoami",   "id",      "date", "printenv", "hostname",
    "uname",   "tree",      "readlink", "realpath", "history", "man",  "help",     "true",
    "test",    "basename",  "dirname",  "sort",     "uniq",    "cut",  "diff",     "cmp",
    "md5sum",  "sha256sum", "nproc",    "lscpu"};

constexpr std::array<std::string_view, 8> kExecutingFlags = {
    "-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprintf", "-fls"};

constexpr std::array<std::string_view, 8> kGitReadSubs = {
    "status", "log", "diff", "show", "blame", "describe", "rev-parse", "ls-files"};

bool contains(std::span<const std::string_view> set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

bool isWordSeparator(char c) { return c == ' ' || c == '\t'; }

// Words of a segment split at blanks and tabs; runs collapse, no empty words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isWordSeparator(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isWordSeparator(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

std::string_view headOf(std::span<const std::string_view> segmentWords) {
  std::size_t i = 0;
  while (i < segmentWords.size() && segmentWords[i].find('=') != std::string_view::npos &&
         segmentWords[i].find('/') == std::string_view::npos) {
    ++i;
  }
  if (i < segmentWords.size() && segmentWords[i] == "sudo") ++i;
  return i < segmentWords.size() ? segmentWords[i] : std::string_view{};
}

// The read test of one segment over its words.
bool wordsAreRead(std::span<const std::string_view> split) {
  const std::string_view command = headOf(split);
  if (command.empty()) return false;
  if (command == "git") {
    const auto git = std::find(split.begin(), split.end(), std::string_view("git"));
    const std::string_view sub = (git + 1 < split.end()) ? *(git + 1) : std::string_view{};
    return contains(kGitReadSubs, sub);
  }
  if (!contains(kReadHeads, command)) return false;
  return std::none_of(split.begin(), split.end(),
                      [](std::string_view word) { return contains(kExecutingFlags, word); });
}

}  // namespace

std::span<const std::string_view> dangerousSubstrings() { return kDangerous; }
std::span<const std::string_view> readHeads() { return kReadHeads; }
std::span<const std::string_view> executingFlags() { return kExecutingFlags; }
std::span<const std::string_view> gitReadSubs() { return kGitReadSubs; }

std::string_view head(std::string_view segment) {
  const auto split = words(segment);
  return headOf(split);
}

bool segmentIsRead(std::string_view segment) {
  // Splitting at blanks and tabs already trims both ends.
  return wordsAreRead(words(segment));
}

namespace {

// `normalized` is CommandSafety::normalize(command), computed once by the caller. With
// `fragments` (kDangerous) the same tests run in one pass and skip work that cannot change
// the result; without, they run as first written, which the benchmark compares against.
CommandRisk classifyNormalized(std::string_view command, std::string_view normalized,
                               const CommandReading::Fragments* fragments = nullptr) {
  if (fragments) {
    if (fragments->foundIn(normalized)) return CommandRisk::dangerous;
  } else {
    for (const auto fragment : kDangerous) {
      if (normalized.find(fragment) != std::string::npos) return CommandRisk::dangerous;
    }
  }

  // Redirections that only merge streams or discard output do not write a file.
  if (!fragments || normalized.find('>') != std::string_view::npos) {
    std::string redirects(normalized);
    replaceAll(redirects, "2>&1", " ");
    replaceAll(redirects, ">&", " ");
    replaceAll(redirects, "> /dev/null", " ");
    replaceAll(redirects, ">/dev/null", " ");
    if (redirects.find('>') != std::string::npos) return CommandRisk::mutating;
  }

  // A second line or a substitution holds a command the segments below cannot see.
  if (command.find_first_of("\n\r`") != std::string_view::npos ||
      command.find("$(") != std::string_view::npos) {
    return CommandRisk::mutating;
  }

  bool anySegment = false;
  std::size_t start = 0;
  while (start <= normalized.size()) {
    const std::size_t end = std::min(normalized.find_first_of(";&|", start), normalized.size());
    if (end > start) {
      anySegment = true;
      if (!segmentIsRead(normalized.substr(start, end - start))) {
        return CommandRisk::mutating;
      }
    }
    start = end + 1;
  }
  return anySegment ? CommandRisk::readOnly : CommandRisk::mutating;
}

}  // namespace

CommandRisk classifyByTables(std::string_view command) {
  return classifyNormalized(command, CommandSafety::normalize(command));
}

CommandRisk classify(std::string_view command) {
  const std::string lowered = CommandReading::lowerCase(command);
  const std::string normalized = CommandReading::collapse(lowered);
  const CommandRisk byTables =
      classifyNormalized(command, normalized, &CommandReading::dangerousFragments());
  if (byTables == CommandRisk::dangerous) return byTables;
  return std::max(byTables,
                  CommandReading::assess(ShellWords::read(lowered), false, byTables).risk);
}

}  // namespace CommandClassifier

namespace CommandReading {

bool tableReadsWords(std::span<const std::string_view> words) {
  return CommandClassifier::wordsAreRead(words);
}

}  // namespace CommandReading

std::string_view toString(AgentRuleKind kind) {
  switch (kind) {
    case AgentRuleKind::allow:
      return "allow";
    case AgentRuleKind::ask:
      return "ask";
    case AgentRuleKind::deny:
      return "deny";
  }
  return "deny";
}

std::optional<AgentRuleKind> parseAgentRuleKind(std::string_view word) {
  if (word == "allow") return AgentRuleKind::allow;
  if (word == "ask") return AgentRuleKind::ask;
  if (word == "deny") return AgentRuleKind::deny;
  return std::nullopt;
}

namespace {

// Star matching with one remembered star: each mismatch retries the last star one
// character further on.
template <typename Seq>
bool globSequences(const Seq& p, const Seq& c) {
  std::size_t pi = 0, ci = 0, mark = 0;
  std::optional<std::size_t> star;
  while (ci < c.size()) {
    if (pi < p.size() && p[pi] == "*") {
      star = pi++;
      mark = ci;
    } else if (pi < p.size() && p[pi] == c[ci]) {
      ++pi;
      ++ci;
    } else if (star) {
      pi = *star + 1;
      ci = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == "*") ++pi;
  return pi == p.size();
}

// Byte view of an ASCII text, indexed like a sequence of one-character strings.
struct AsciiChars {
  std::string_view text;
  std::size_t size() const { return text.size(); }
  std::string_view operator[](std::size_t i) const { return text.substr(i, 1); }
};

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// Extended grapheme clusters of UTF-8 text (normalize() yields valid UTF-8). Falls back to
// code points should ICU fail, which still splits at every cluster boundary.
std::vector<std::string_view> clusters(std::string_view text) {
  std::vector<std::string_view> out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  // Creating an iterator loads rules; one per thread is kept, never shared between threads.
  thread_local std::unique_ptr<icu::BreakIterator> cached(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  icu::BreakIterator* it = cached.get();
  if (U_SUCCESS(status) && it) {
    it->setText(ut, status);
  }
  if (U_SUCCESS(status) && it) {
    std::int32_t start = it->first();
    for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE;
         start = end, end = it->next()) {
      out.push_back(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
  } else {
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
      std::size_t n = 1;
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
      out.push_back(text.substr(i, n));
      i += n;
    }
  }
  utext_close(ut);
  return out;
}

// Both sides already normalised.
bool globNormalized(std::string_view p, std::string_view c) {
  // After normalisation no "\r\n" pair remains, so an ASCII text's clusters are its bytes.
  if (isAscii(p) && isAscii(c)) return globSequences(AsciiChars{p}, AsciiChars{c});
  return globSequences(clusters(p), clusters(c));
}

}  // namespace

bool AgentRule::glob(std::string_view pattern, std::string_view command) {
  return globNormalized(CommandSafety::normalize(pattern), CommandSafety::normalize(command));
}

std::string_view describe(AgentRuleError error) {
  switch (error) {
    case AgentRuleError::notObject:
      return "a rule is not a JSON object";
    case AgentRuleError::badPattern:
      return "a rule's \"pattern\" is missing or not a string";
    case AgentRuleError::badKind:
      return "a rule's \"kind\" is missing or not \"allow\", \"ask\" or \"deny\"";
  }
  return "malformed rule";
}

nlohmann::json toJSON(const AgentRule& rule) {
  return nlohmann::json{{"kind", toString(rule.kind)}, {"pattern", rule.pattern}};
}

nlohmann::json toJSON(std::span<const AgentRule> rules) {
  auto list = nlohmann::json::array();
  for (const auto& rule : rules) list.push_back(toJSON(rule));
  return list;
}

std::expected<AgentRule, AgentRuleError> decodeAgentRule(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(AgentRuleError::notObject);
  const auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return std::unexpected(AgentRuleError::badKind);
  const auto parsed = parseAgentRuleKind(kind->get_ref<const std::string&>());
  if (!parsed) return std::unexpected(AgentRuleError::badKind);
  const auto pattern = value.find("pattern");
  if (pattern == value.end() || !pattern->is_string()) {
    return std::unexpected(AgentRuleError::badPattern);
  }
  return AgentRule{*parsed, pattern->get<std::string>()};
}

std::expected<std::vector<AgentRule>, AgentRuleError> decodeAgentRules(
    const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(AgentRuleError::notObject);
  std::vector<AgentRule> rules;
  rules.reserve(value.size());
  for (const auto& item : value) {
    auto rule = decodeAgentRule(item);
    if (!rule) return std::unexpected(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::string toString(const AgentDecision& decision) {
  struct Visitor {
    std::string operator()(const AgentDecision::Allow&) const { return "allow"; }
    std::string operator()(const AgentDecision::Ask& ask) const {
      return "ask(" + std::string(toString(ask.risk)) + ")";
    }
    std::string operator()(const AgentDecision::Deny&) const { return "deny"; }
    std::string operator()(const AgentDecision::HardBlocked&) const { return "hardBlocked"; }
  };
  return std::visit(Visitor{}, decision.value);
}

namespace AgentPolicy {

namespace {

// Everything after the floor. `classifyIt` gives the risk; deny rules come before it.
template <typename Classify>
AgentDecision byRulesAndTier(std::string_view normalized, HostTier tier,
                             std::span<const AgentRule> rules, Classify classifyIt) {
  const auto anyMatch = [&](AgentRuleKind kind) {
    return std::any_of(rules.begin(), rules.end(), [&](const AgentRule& rule) {
      return rule.kind == kind &&
             globNormalized(CommandSafety::normalize(rule.pattern), normalized);
    });
  };
  if (anyMatch(AgentRuleKind::deny)) return AgentDecision::deny();

  const CommandRisk risk = classifyIt();
  if (anyMatch(AgentRuleKind::ask)) return AgentDecision::ask(risk);
  if (anyMatch(AgentRuleKind::allow)) {
    return risk == CommandRisk::dangerous ? AgentDecision::ask(risk) : AgentDecision::allow();
  }
  if (risk == CommandRisk::dangerous) return AgentDecision::ask(risk);

  switch (tier) {
    case HostTier::dev:
      return AgentDecision::allow();
    case HostTier::staging:
      return risk == CommandRisk::readOnly ? AgentDecision::allow() : AgentDecision::ask(risk);
    case HostTier::prod:
      return AgentDecision::ask(risk);
  }
  return AgentDecision::ask(risk);
}

}  // namespace

AgentDecision decideByTables(std::string_view command, HostTier tier,
                             std::span<const AgentRule> rules) {
  const std::string normalized = CommandSafety::normalize(command);
  if (CommandReading::tableBlocks(normalized)) return AgentDecision::hardBlocked();
  return byRulesAndTier(normalized, tier, rules,
                        [&] { return CommandClassifier::classifyNormalized(command, normalized); });
}

namespace {

// An allow rule lets a line run unasked only up to this many top-level commands and this
// length (the line from each command on is judged again).
constexpr std::size_t kMaxAllowedCommands = 16;
constexpr std::size_t kMaxAllowedLength = 64 * 1024;

bool tierAllows(HostTier tier, CommandRisk risk) {
  switch (tier) {
    case HostTier::dev:
      return risk != CommandRisk::dangerous;
    case HostTier::staging:
      return risk == CommandRisk::readOnly;
    case HostTier::prod:
      return false;
  }
  return false;
}

// The normalised line from each top-level command on (`starts` are offsets into `lowered`,
// in order): views into `normalized`, which is collapse(lowered).
std::vector<std::string_view> tails(std::string_view lowered, std::string_view normalized,
                                    std::span<const std::size_t> starts) {
  std::vector<std::string_view> out;
  std::size_t at = 0;  // length of the normalised text so far
  bool pendingBlank = false;
  std::size_t next = 0;
  for (std::size_t i = 0; i <= lowered.size() && next < starts.size(); ++i) {
    for (; next < starts.size() && starts[next] == i; ++next) {
      std::string_view tail = normalized.substr(std::min(at, normalized.size()));
      if (tail.starts_with(' ')) tail.remove_prefix(1);
      out.push_back(tail);
    }
    if (i == lowered.size()) break;
    const char c = lowered[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pendingBlank = at > 0;
      continue;
    }
    at += pendingBlank ? 2 : 1;
    pendingBlank = false;
  }
  return out;
}

}  // namespace

AgentDecision decide(std::string_view command, HostTier tier, std::span<const AgentRule> rules) {
  // Floor, rules and classifier all read the same texts: build them once.
  const std::string lowered = CommandReading::lowerCase(command);
  const std::string normalized = CommandReading::collapse(lowered);
  if (CommandReading::hardBlockFragments().foundIn(normalized)) {
    return AgentDecision::hardBlocked();
  }
  CommandRisk risk = CommandClassifier::classifyNormalized(command, normalized,
                                                           &CommandReading::dangerousFragments());
  std::vector<std::string> patterns;
  patterns.reserve(rules.size());
  for (const auto& rule : rules) patterns.push_back(CommandSafety::normalize(rule.pattern));
  const auto allowed = [&](std::string_view text) {
    for (std::size_t r = 0; r < rules.size(); ++r) {
      if (rules[r].kind == AgentRuleKind::allow && globNormalized(patterns[r], text)) return true;
    }
    return false;
  };
  // The simple commands are needed where a deny or ask rule may meet one, or an allow rule
  // meets the line.
  const bool wantParts =
      std::any_of(rules.begin(), rules.end(),
                  [](const AgentRule& rule) { return rule.kind != AgentRuleKind::allow; }) ||
      allowed(normalized);
  const auto reading = ShellWords::read(lowered);
  const auto assessment = CommandReading::assess(reading, wantParts, risk);
  if (assessment.blocks) return AgentDecision::hardBlocked();
  risk = std::max(risk, assessment.risk);

  // Rules meet the whole line, the line from each of its commands on (so that what a rule
  // says of X still holds in "A; X"), and each simple command with wrappers and quoting
  // set aside.
  const auto lines = tails(lowered, normalized, reading.starts);
  const auto anywhere = [&](AgentRuleKind kind) {
    for (std::size_t r = 0; r < rules.size(); ++r) {
      if (rules[r].kind != kind) continue;
      const std::string_view p = patterns[r];
      if (globNormalized(p, normalized)) return true;
      if (!p.starts_with('*')) {
        // A pattern without a star matches a line equal to it. One with a star, "A*B",
        // matches a later line only if it matches the earliest line that starts with A:
        // what follows A in the later one is a tail of what follows it in the earliest.
        const auto star = p.find('*');
        const std::string_view prefix = p.substr(0, star);
        for (const auto line : lines) {
          if (!line.starts_with(prefix)) continue;
          if (star == std::string_view::npos ? line == p : globNormalized(p, line)) return true;
          if (star != std::string_view::npos) break;
        }
      }
      for (const auto& part : assessment.parts) {
        if (part.literal != normalized && globNormalized(p, part.literal)) return true;
        for (const auto& form : part.forms) {
          if (globNormalized(p, form)) return true;
        }
      }
    }
    return false;
  };
  if (anywhere(AgentRuleKind::deny)) return AgentDecision::deny();
  if (anywhere(AgentRuleKind::ask)) return AgentDecision::ask(risk);
  if (risk == CommandRisk::dangerous) return AgentDecision::ask(risk);
  if (tierAllows(tier, risk)) return AgentDecision::allow();
  // An allow rule lets the line run only when it matches it and every simple command of it is
  // allowed, by a rule or by the tier; never when part of it could not be read. The line
  // from each of its commands on must be allowed too, by a rule or by its own class, so that
  // what is appended to a command is never let through on that command's account. Long lines
  // of many commands are not allowed by rules at all: they ask.
  const auto tailAllowed = [&](std::string_view tail) {
    // After a final ";" or "&" there is nothing left to run.
    return tail.empty() || allowed(tail) || tierAllows(tier, CommandClassifier::classify(tail));
  };
  if (allowed(normalized) && reading.complete && lines.size() <= kMaxAllowedCommands &&
      normalized.size() <= kMaxAllowedLength &&
      std::all_of(
          assessment.parts.begin(), assessment.parts.end(),
          [&](const auto& part) { return tierAllows(tier, part.risk) || allowed(part.literal); }) &&
      std::all_of(lines.begin(), lines.end(), tailAllowed)) {
    return AgentDecision::allow();
  }
  return AgentDecision::ask(risk);
}

}  // namespace AgentPolicy

}  // namespace vesk
