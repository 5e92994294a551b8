#include "CommandReading.hpp"
#include <vesk/core/CommandSafety.hpp>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <vector>

namespace vesk {

namespace CommandReading {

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

}  // namespace CommandReading

namespace CommandSafety {

std::string normalize(std::string_view command) {
  return CommandReading::collapse(CommandReading::lowerCase(command));
}

std::span<const std::string> hardBlock() {
  static const std::vector<std::string> entries = [] {
    // Written as they would be typed; held in lower case like the commands they meet.
    constexpr std::array<std::string_view, 20> written = {
        "rm -rf /",    "rm -fr /",       "rm -rf /*",    "rm -rf ~", ":(){",   "mkfs",  "dd if=",
        "dd of=/dev/", "> /dev/sda",     "of=/dev/disk", "shutdown", "reboot", "halt",  "init 0",
        "init 6",      "chmod -R 000 /", "chown -R",     "wipefs",   "fdisk",  "parted"};
    std::vector<std::string> lowered;
    lowered.reserve(written.size());
    for (const auto entry : written) lowered.push_back(CommandReading::lowerCase(entry));
    return lowered;
  }();
  return entries;
}

bool isBlockedByTable(std::string_view command) {
  return CommandReading::tableBlocks(normalize(command));
}

bool isBlocked(std::string_view command) {
  const std::string lowered = CommandReading::lowerCase(command);
  const std::string normalized = CommandReading::collapse(lowered);
  if (CommandReading::hardBlockFragments().foundIn(normalized)) return true;
  if (!CommandReading::floorMayNeedReading(lowered)) return false;
  return CommandReading::readingBlocks(ShellWords::read(lowered));
}

}  // namespace CommandSafety

namespace CommandReading {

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

}  // namespace CommandReading

}  // namespace vesk
