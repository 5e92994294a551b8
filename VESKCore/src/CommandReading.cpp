// The shell's reading of a command for the policy: what the floor and the classifier add to
// their tables once the command is read as a shell would run it (ShellWords), and the text
// forms (lower case, collapsed blanks) that every table test starts from.

#include "CommandReading.hpp"

#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/CommandSafety.hpp>
#include <vesk/core/ShellWords.hpp>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <vector>

namespace vesk::CommandReading {

// ---- Text forms ----

namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string lowerCase(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Full lower-casing in the root locale, so that no user locale changes a decision.
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(
      text.data(), static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX))));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

std::string collapse(std::string_view lowered) {
  std::string out;
  out.reserve(lowered.size());
  bool pendingBlank = false;
  for (const char c : lowered) {
    if (isSeparator(c)) {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out.push_back(' ');
    pendingBlank = false;
    out.push_back(c);
  }
  return out;
}

// ---- The floor ----

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool isNameChar(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "*", "**", ".*": every entry of the directory it stands in.
bool matchesEveryEntry(std::string_view component) {
  if (component.starts_with('.')) component.remove_prefix(1);
  return !component.empty() &&
         std::all_of(component.begin(), component.end(), [](char c) { return c == '*'; });
}

// find's start points: the words after its leading -H/-L/-P/-D/-O options, up to the first
// word of the expression.
bool findsFromRoot(std::span<const std::string> args) {
  std::size_t k = 0;
  while (k < args.size() && args[k].size() > 1 && args[k].front() == '-' &&
         (args[k] == "-h" || args[k] == "-l" || args[k] == "-p" || args[k] == "-d" ||
          args[k].starts_with("-o"))) {
    ++k;
  }
  bool fromRoot = false;
  for (; k < args.size(); ++k) {
    const std::string_view a = args[k];
    if (a.starts_with('-') || a == "(" || a == "!" || a == ")" || a == ",") break;
    fromRoot = fromRoot || namesRootOrHome(a, false);
  }
  return fromRoot;
}

}  // namespace

bool abbreviates(std::string_view option, std::string_view name, std::size_t least) {
  option = option.substr(0, option.find('='));
  return option.size() >= least && name.starts_with(option);
}

bool tableBlocks(std::string_view normalized) {
  const auto entries = CommandSafety::hardBlock();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& entry) { return contains(normalized, entry); });
}

bool floorMayNeedReading(std::string_view lowered) {
  return lowered.find_first_of("'\"\\") != std::string_view::npos || contains(lowered, "rm") ||
         contains(lowered, "find");
}

bool namesRootOrHome(std::string_view path, bool homeToo) {
  bool home = false;
  std::string_view rest;
  if (path.starts_with('/')) {
    rest = path;
  } else if (path.starts_with('~')) {
    // ~, ~/..., ~user; not ~+ (the working directory) or ~- (the previous one).
    const auto slash = path.find('/');
    const std::string_view user =
        path.substr(1, slash == std::string_view::npos ? slash : slash - 1);
    if (user.starts_with('+') || user.starts_with('-')) return false;
    home = true;
    rest = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  } else if (path.starts_with("$home") && (path.size() == 5 || !isNameChar(path[5]))) {
    home = true;
    rest = path.substr(5);
  } else if (path.starts_with("${home") && path.size() > 6 &&
             (path[6] == '}' ||
              std::string_view(":-=?+#%/^,").find(path[6]) != std::string_view::npos)) {
    // ${home}, ${home:?}, ${home%/} ...
    const auto close = path.find('}');
    if (close == std::string_view::npos) return false;
    home = true;
    rest = path.substr(close + 1);
  } else {
    return false;
  }
  if (home && !homeToo) return false;

  std::size_t depth = 0;
  std::size_t from = 0;
  while (from <= rest.size()) {
    const auto slash = rest.find('/', from);
    const std::string_view part =
        rest.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (part == "..") {
      if (depth > 0) {
        --depth;
      } else if (home) {
        return true;  // above the home directory: the directory of every home
      }
    } else if (!part.empty() && part != ".") {
      if (depth == 0 && matchesEveryEntry(part)) return true;
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return depth == 0;
}

Removal readRemoval(std::span<const std::string> args) {
  // GNU rm reads options after operands too; "--" ends them.
  Removal out;
  bool options = true;
  for (const std::string_view a : args) {
    if (options && a == "--") {
      options = false;
    } else if (options && a.starts_with("--")) {
      out.recursive = out.recursive || abbreviates(a, "--recursive", 3);
    } else if (options && a.size() > 1 && a.front() == '-') {
      out.recursive = out.recursive || a.find_first_of("rR") != std::string_view::npos;
    } else {
      out.rootOrHome = out.rootOrHome || namesRootOrHome(a, true);
    }
  }
  return out;
}

Fragments::Fragments(std::span<const std::string_view> fragments) {
  for (const auto fragment : fragments) {
    if (fragment.empty()) continue;
    auto& slot = group_[static_cast<unsigned char>(fragment.front())];
    if (slot == 0) {
      groups_.emplace_back();
      slot = static_cast<std::uint8_t>(groups_.size());
    }
    groups_[slot - 1u].push_back(fragment);
  }
}

bool Fragments::foundIn(std::string_view text) const {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto slot = group_[static_cast<unsigned char>(text[i])];
    if (slot == 0) continue;
    for (const auto fragment : groups_[slot - 1u]) {
      const std::size_t size = fragment.size();
      if (size > n - i) continue;
      std::size_t k = 1;
      while (k < size && text[i + k] == fragment[k]) ++k;
      if (k == size) return true;
    }
  }
  return false;
}

bool invocationBlocks(std::string_view program, std::span<const std::string> args) {
  if (program == "rm") {
    const Removal removal = readRemoval(args);
    return removal.recursive && removal.rootOrHome;
  }
  if (program == "find") {
    return findsFromRoot(args) && std::find(args.begin(), args.end(), "-delete") != args.end();
  }
  return false;
}

const Fragments& hardBlockFragments() {
  static const Fragments table = [] {
    static const std::vector<std::string_view> views(CommandSafety::hardBlock().begin(),
                                                     CommandSafety::hardBlock().end());
    return Fragments(views);
  }();
  return table;
}

bool readingBlocks(const ShellWords::Reading& reading) {
  for (const auto& text : reading.texts) {
    if (hardBlockFragments().foundIn(text)) return true;
  }
  std::vector<ShellWords::Invocation> invocations;
  for (const auto& command : reading.commands) {
    const auto& words = command.words;
    ShellWords::invocations(command, invocations);
    for (const auto& invocation : invocations) {
      if (invocation.program < words.size() &&
          invocationBlocks(ShellWords::programName(words[invocation.program]),
                           std::span(words).subspan(invocation.program + 1))) {
        return true;
      }
    }
  }
  return false;
}

// ---- The risk class ----

namespace {

bool shortCluster(std::string_view a) { return a.size() > 1 && a[0] == '-' && a[1] != '-'; }

// Whether a letter of `wanted` is an option of the cluster "-abc", read up to the first
// letter that takes the rest of the word as its value. Letters whose meaning depends on a
// case lost to lower-casing are left out of `valueLetters`, so they are read as flags.
bool clusterHas(std::string_view a, std::string_view wanted, std::string_view valueLetters = {}) {
  if (!shortCluster(a)) return false;
  for (std::size_t k = 1; k < a.size(); ++k) {
    if (wanted.find(a[k]) != std::string_view::npos) return true;
    if (valueLetters.find(a[k]) != std::string_view::npos) return false;
  }
  return false;
}

bool anyClusterHas(std::span<const std::string> args, std::string_view wanted,
                   std::string_view valueLetters = {}) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return clusterHas(a, wanted, valueLetters); });
}

bool anyLong(std::span<const std::string> args, std::string_view name, std::size_t least) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return a.starts_with("--") && abbreviates(a, name, least);
  });
}

// Operands: words that are not options, skipping the value of a separate option in
// `valued` (-d STRING); every word after "--".
std::size_t countOperands(std::span<const std::string> args,
                          std::span<const std::string_view> valued, std::string_view except = {}) {
  std::size_t count = 0;
  bool options = true;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view a = args[k];
    if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 1 && a.front() == '-') {
      if (std::find(valued.begin(), valued.end(), a) != valued.end()) ++k;
    } else if (options && !except.empty() && a.starts_with(except)) {
      // date's +FORMAT
    } else {
      ++count;
    }
  }
  return count;
}

// Variables through which a command is told to run a program, or to take its settings (and
// so its programs) from somewhere else.
bool namesProgram(std::string_view assignment) {
  std::string name(assignment.substr(0, assignment.find('=')));
  if (name.ends_with('+')) name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 22> exact = {"pager",
                                                             "editor",
                                                             "visual",
                                                             "lessopen",
                                                             "lessclose",
                                                             "less",
                                                             "lesskey",
                                                             "lesskeyin",
                                                             "lessedit",
                                                             "manopt",
                                                             "browser",
                                                             "shell",
                                                             "bash_env",
                                                             "env",
                                                             "path",
                                                             "home",
                                                             "zdotdir",
                                                             "xdg_config_home",
                                                             "xdg_config_dirs",
                                                             "prompt_command",
                                                             "histfile",
                                                             "ripgrep_config_path"};
  static constexpr std::array<std::string_view, 4> prefixes = {"git_", "ld_", "dyld_",
                                                               "bash_func_"};
  static constexpr std::array<std::string_view, 4> suffixes = {"pager", "editor", "askpass",
                                                               "_command"};
  const std::string_view n = name;
  return std::find(exact.begin(), exact.end(), n) != exact.end() ||
         std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return n.starts_with(p); }) ||
         std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view p) { return n.ends_with(p); });
}

// Options and operands with which a program that otherwise only reads writes a file, changes
// the system or runs another program.
bool writesOrRuns(std::string_view program, std::span<const std::string> args) {
  const auto has = [&](std::string_view word) {
    return std::find(args.begin(), args.end(), word) != args.end();
  };
  if (program == "sort") {
    // -o FILE, --output; --compress-program runs one.
    return anyClusterHas(args, "o", "kt") || anyLong(args, "--output", 3) ||
           anyLong(args, "--compress-program", 4);
  }
  if (program == "tree") {
    // -o FILE; -R with -H writes a page into every directory.
    return anyClusterHas(args, "o") || (anyClusterHas(args, "r") && anyClusterHas(args, "h"));
  }
  if (program == "date") {
    // -s/--set, or an operand that is not +FORMAT: both set the clock.
    static constexpr std::array<std::string_view, 5> valued = {"-d", "-f", "--date", "--file",
                                                               "--reference"};
    return anyClusterHas(args, "s", "dfi") || anyLong(args, "--set", 3) ||
           countOperands(args, valued, "+") > 0;
  }
  if (program == "hostname") {
    // A name (or -F FILE) sets it; -b/--boot too.
    return anyClusterHas(args, "b") || anyLong(args, "--boot", 3) || anyLong(args, "--file", 4) ||
           countOperands(args, {}) > 0;
  }
  if (program == "uniq") {
    // uniq IN OUT writes OUT.
    static constexpr std::array<std::string_view, 6> valued = {
        "-f", "-s", "-w", "--skip-fields", "--skip-chars", "--check-chars"};
    return countOperands(args, valued) > 1;
  }
  if (program == "git") {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a.starts_with("--output") || abbreviates(a, "--output", 5) ||
             abbreviates(a, "--ext-diff", 5);
    });
  }
  if (program == "less") {
    // +cmd runs a less command at start (with "!" a shell command); -o/-O FILE logs to it.
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& a) { return a.starts_with('+'); }) ||
           anyClusterHas(args, "o", "bhjkptxyz") || anyLong(args, "--log-file", 5);
  }
  if (program == "man") {
    // -P PAGER and -H BROWSER run programs.
    return anyClusterHas(args, "ph", "cmsre") || anyLong(args, "--pager", 4) ||
           anyLong(args, "--html", 4);
  }
  if (program == "rg") {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a.starts_with("--pre") || a.starts_with("--hostname-bin");
    });
  }
  if (program == "find") return has("-fprint0");
  if (program == "history") return anyClusterHas(args, "acdnrsw");
  if (program == "file") return anyClusterHas(args, "c", "efm") || anyLong(args, "--compile", 5);
  return false;
}

bool redirectWrites(const ShellWords::Redirect& r) {
  if (r.op == "<>") return true;
  const bool toFile = r.op == ">" || r.op == ">>" || r.op == ">|" || r.op == "&>" || r.op == "&>>";
  if (r.op == ">&") {
    // A descriptor copy (>&2, >&-) writes nothing of its own; >&FILE is &>FILE.
    if (r.target == "-" ||
        (!r.target.empty() && std::all_of(r.target.begin(), r.target.end(),
                                          [](char c) { return c >= '0' && c <= '9'; }))) {
      return false;
    }
    return r.target != "/dev/null";
  }
  return toFile && r.target != "/dev/null";
}

}  // namespace

bool riskMayNeedReading(std::string_view lowered, CommandRisk byTables) {
  switch (byTables) {
    case CommandRisk::dangerous:
      return false;
    case CommandRisk::readOnly:
      return true;
    case CommandRisk::mutating:
      // Only table fragments spelled with quotes, or a recursive rm, can make it dangerous.
      return lowered.find_first_of("'\"\\") != std::string_view::npos ||
             lowered.find("rm") != std::string_view::npos;
  }
  return true;
}

const Fragments& dangerousFragments() {
  static const Fragments table(CommandClassifier::dangerousSubstrings());
  return table;
}

Assessment assess(const ShellWords::Reading& reading) {
  Assessment out;
  for (const auto& text : reading.texts) {
    out.blocks = out.blocks || hardBlockFragments().foundIn(text);
    if (out.risk != CommandRisk::dangerous && dangerousFragments().foundIn(text)) {
      out.risk = CommandRisk::dangerous;
    }
  }
  std::vector<std::string_view> views;
  std::vector<ShellWords::Invocation> invocations;
  for (const auto& command : reading.commands) {
    const auto& words = command.words;
    bool read = false;
    if (out.risk == CommandRisk::readOnly) {
      views.assign(words.begin(), words.end());
      read = tableReadsWords(views) &&
             std::none_of(command.redirects.begin(), command.redirects.end(), redirectWrites);
    }
    ShellWords::invocations(command, invocations);
    for (const auto& invocation : invocations) {
      if (invocation.program < words.size()) {
        const std::string_view program = ShellWords::programName(words[invocation.program]);
        const auto args = std::span(words).subspan(invocation.program + 1);
        out.blocks = out.blocks || invocationBlocks(program, args);
        if (program == "rm" && readRemoval(args).recursive) out.risk = CommandRisk::dangerous;
        read = read && !writesOrRuns(program, args);
      }
      read = read && std::none_of(invocation.assignments.begin(), invocation.assignments.end(),
                                  [&](std::size_t k) { return namesProgram(words[k]); });
    }
    if (!read && out.risk == CommandRisk::readOnly) out.risk = CommandRisk::mutating;
  }
  return out;
}

}  // namespace vesk::CommandReading
