// The shell's reading of a command for the policy: what the floor and the classifier add to
// their tables once the command is read as a shell would run it (ShellWords), and the text
// forms (lower case, collapsed blanks) that every table test starts from.
//
// The principle: what the reading cannot see through is never trusted. A program named by an
// expansion, code handed to a shell or an interpreter from elsewhere, and texts too deep or
// too many to read are dangerous; what the visible parts show is still judged by the floor.

#include "CommandReading.hpp"

#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/CommandSafety.hpp>
#include <vesk/core/ShellWords.hpp>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fnmatch.h>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vesk::CommandReading {

// ---- Text forms ----

namespace {

// The four blanks that collapse folds together. Other control characters, vertical tab and form
// feed among them, stay in the text.
bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Pure ASCII text is lowered byte by byte; a single byte of 0x80 or above sends the whole text
// through ICU. There the length can change (U+0130 becomes "i" and a combining dot), so offsets
// into the input do not carry over to the result.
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

// A run of blanks becomes one space, and blanks at either end vanish: "  rm \t -rf  " gives "rm
// -rf". The space is written only when a further character arrives, which is why none is left at
// the end.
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

// ---- Tables ----

bool tableBlocks(std::string_view normalized) {
  // A plain substring search, so the caller must pass text that is already lower-cased and
  // collapsed. With two spaces or a capital letter left in it, an entry would not be found.
  const auto entries = CommandSafety::hardBlock();
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
    return normalized.find(entry) != std::string_view::npos;
  });
}

// Sorts the fragments by their first byte. group_ maps a byte to a slot number counted from 1,
// with 0 for "no fragment starts like this", so "reboot" and "rm -rf" share one slot. Only views
// are stored: the fragment texts must live as long as this object. Empty fragments are skipped
// because they have no first byte.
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

// Tries each position of the text, but compares only the fragments that start with the byte found
// there. Comparison begins at k = 1 since the slot has already settled the first byte. The size
// test before it keeps text[i + k] inside the text.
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

// Built on first use and then shared. The inner vector exists because the constructor wants views
// while the list holds strings; the strings themselves must stay alive, as the table points into
// them.
const Fragments& hardBlockFragments() {
  static const Fragments table = [] {
    static const std::vector<std::string_view> views(CommandSafety::hardBlock().begin(),
                                                     CommandSafety::hardBlock().end());
    return Fragments(views);
  }();
  return table;
}

const Fragments& dangerousFragments() {
  static const Fragments table(CommandClassifier::dangerousSubstrings());
  return table;
}

// ---- Paths ----

namespace {

using ShellWords::Command;
using ShellWords::Invocation;
using ShellWords::Reading;
using ShellWords::WordTraits;

constexpr std::size_t npos = std::string::npos;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != npos; }

template <std::size_t N>
bool oneOf(std::string_view word, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// Decides where a variable name ends. It is what keeps "$homedir" from being read as "$home"
// followed by "dir".
bool isNameChar(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hasGlob(std::string_view text) { return text.find_first_of("*?[") != npos; }

// "*", "**", ".*": every entry of the directory it stands in.
bool matchesEveryEntry(std::string_view component) {
  // One leading dot is dropped, then only stars may remain. ".*" and "**" qualify; "." leaves
  // nothing and does not, nor does "*.txt", which picks some entries only.
  if (component.starts_with('.')) component.remove_prefix(1);
  return !component.empty() &&
         std::all_of(component.begin(), component.end(), [](char c) { return c == '*'; });
}

// An absolute path with "//", "/./" and "/../" taken out; any other text as it is.
std::string lexical(std::string_view path) {
  // A relative path is returned unchanged, since its ".." cannot be resolved without a directory.
  // For "/a//b/../c/." the parts go a, b, then b is taken off and c added, giving "/a/c". A ".."
  // at the root is ignored, as the kernel does. Only the text is used, so symbolic links are not
  // followed.
  if (!path.starts_with('/')) return std::string(path);
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (from <= path.size()) {
    const auto slash = path.find('/', from);
    const auto part = path.substr(from, slash == npos ? npos : slash - from);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == npos) break;
    from = slash + 1;
  }
  std::string out;
  for (const auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

// Disks and the devices built on them, also where a pattern could name one.
bool isBlockDevice(std::string_view path) {
  // The path is normalized first, so "/dev/../dev/sda" is recognized too. A relative path fails
  // the "/dev/" test; callers resolve words against the known working directory before they ask.
  const std::string p = lexical(path);
  if (!p.starts_with("/dev/")) return false;
  const std::string_view name = std::string_view(p).substr(5);
  static constexpr std::array<std::string_view, 10> prefixes = {
      "sd", "hd", "vd", "xvd", "nvme", "mmcblk", "md", "dm-", "mapper/", "disk/"};
  if (std::any_of(prefixes.begin(), prefixes.end(),
                  [&](std::string_view prefix) { return name.starts_with(prefix); })) {
    return true;
  }
  // A pattern need not start with one of the prefixes: "/dev/s*" leaves "s*", which does not begin
  // with "sd" but matches the sample "sda". The samples pair up with the prefixes, so a new prefix
  // needs a sample as well.
  if (!hasGlob(name)) return false;
  static constexpr std::array<const char*, 10> samples = {
      "sda", "hda", "vda", "xvda", "nvme0n1", "mmcblk0", "md0", "dm-0", "mapper/x", "disk/x"};
  const std::string pattern(name);
  return std::any_of(samples.begin(), samples.end(), [&](const char* sample) {
    return ::fnmatch(pattern.c_str(), sample, 0) == 0;
  });
}

// The slash in the second test keeps names such as "/etcetera" out, and the first test covers the
// directory itself.
bool underEtc(std::string_view path) {
  const std::string p = lexical(path);
  return p == "/etc" || p.starts_with("/etc/");
}

// Writing it stops the machine.
bool stopsMachine(std::string_view path) { return lexical(path) == "/proc/sysrq-trigger"; }

// Files that decide who logs in, beyond /etc: authorized keys and the users' crontabs.
bool isLoginFile(std::string_view path) {
  const std::string p = lexical(path);
  const std::string_view name = ShellWords::programName(p);
  return name == "authorized_keys" || name == "authorized_keys2" ||
         p.starts_with("/var/spool/cron/");
}

// A private key or credential file named in a word (also inside "f=@~/.aws/credentials");
// with `directories`, the directories that hold them too.
bool namesSecret(std::string_view word, bool directories) {
  // The listed files count wherever they occur in the word, so an upload form such as
  // "f=@~/.aws/credentials" is caught. SSH keys need the closer look below because their directory
  // also holds public keys and settings.
  static constexpr std::array<std::string_view, 8> files = {
      ".aws/credentials", ".kube/config",     ".docker/config.json", ".netrc",
      ".pgpass",          ".git-credentials", "/etc/shadow",         "/etc/gshadow"};
  for (const auto file : files) {
    if (contains(word, file)) return true;
  }
  for (const std::string_view dir : {std::string_view(".ssh/"), std::string_view("/etc/ssh/")}) {
    // Looks at each occurrence, because one word can hold a harmless use first and a key after it,
    // for example a whole command line passed as one quoted word.
    for (std::size_t at = word.find(dir); at != npos; at = word.find(dir, at + 1)) {
      // A key a command logs in with ("ssh -i KEY" inside a word) is used, not read out.
      const std::size_t from = at > 64 ? at - 64 : 0;  // the option is near by
      const auto token = word.substr(from, at - from).find_last_of(" =");
      // `before` is the text up to the start of the token that holds the directory. In "ssh -i
      // ~/.ssh/id_rsa host" the last blank ahead of ".ssh/" follows "-i", so `before` is "ssh -i "
      // and the key is passed over.
      const std::string_view before = word.substr(0, token == npos ? 0 : from + token + 1);
      if (before.ends_with("-i ") || before.ends_with("identityfile=") ||
          before.ends_with("identityfile ")) {
        continue;
      }
      // `rest` is the file name, cut at the first blank, quote or list sign. "id_rsa" counts and
      // "id_rsa.pub" does not. A pattern such as "*" counts because it can match a private key.
      // "config" is neither and passes.
      std::string_view rest = word.substr(at + dir.size(), 256);  // a file name's length
      rest = rest.substr(0, rest.find_first_of(" ,;:\"'"));
      const bool key = dir == ".ssh/" ? rest.starts_with("id_") : rest.starts_with("ssh_host_");
      if ((key || hasGlob(rest)) && !rest.ends_with(".pub")) return true;
      if (rest.empty() && directories) return true;
    }
  }
  if (!directories) return false;
  // Trailing slashes are dropped so that "~/.aws/" and "~/.aws" compare alike. Requiring a slash
  // before the name, or the name alone, keeps "my.aws" out.
  std::string_view trimmed = word;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  for (const auto dir : {".ssh", ".aws", ".kube", ".docker", ".gnupg"}) {
    if (trimmed == dir || trimmed.ends_with(std::string("/") + dir)) return true;
  }
  return lexical(trimmed) == "/etc/ssh";
}

}  // namespace

// Tells whether a path, after "." and ".." are worked out, is the root, a home directory or every
// entry of one. It expects lower-cased text, so $HOME arrives as "$home". With homeToo false only
// the root counts. The prefix is peeled off first; `rest` then holds what follows it and is walked
// part by part.
bool namesRootOrHome(std::string_view path, bool homeToo) {
  bool home = false;
  std::string_view rest;
  if (path.starts_with('/')) {
    rest = path;
  } else if (path.starts_with('~')) {
    // ~, ~/..., ~user; not ~+ (the working directory) or ~- (the previous one).
    const auto slash = path.find('/');
    // For "~bob/x" the slash is at 4, so three characters are taken and the user is "bob". Without
    // a slash the name runs to the end of the word.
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
    // A brace that never closes cannot be read as a home directory. With one, "${home%/}/x" leaves
    // "/x" to be walked.
    if (close == std::string_view::npos) return false;
    home = true;
    rest = path.substr(close + 1);
  } else {
    return false;
  }
  if (home && !homeToo) return false;
  // The homes by their absolute names: /root, /home, /home/USER (and every one of them), and
  // what is in them read as in ~.
  std::string absolute;
  if (!home && homeToo) {
    absolute = lexical(path);
    if (absolute == "/root" || absolute == "/home" ||
        (absolute.starts_with("/home/") && absolute.find('/', 6) == std::string::npos)) {
      return true;
    }
    const std::size_t homeEnd = absolute.starts_with("/root/")   ? 5
                                : absolute.starts_with("/home/") ? absolute.find('/', 6)
                                                                 : std::string::npos;
    if (homeEnd != std::string::npos) {
      home = true;
      // `rest` now points into `absolute`, which is why that string is declared outside this
      // block: it must live until the walk below ends.
      rest = std::string_view(absolute).substr(homeEnd);
    }
  }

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

// Matches the shortened long options that GNU programs accept, with any "=VALUE" cut off first.
// `least` includes the two dashes: with "--recursive" and 3, "--r" and "--recur" match, while "--"
// alone is too short.
bool abbreviates(std::string_view option, std::string_view name, std::size_t least) {
  option = option.substr(0, option.find('='));
  return option.size() >= least && name.starts_with(option);
}

// ---- Options ----

namespace {

// Leaves out "-", which often means standard input, and anything that starts with "--".
bool shortCluster(std::string_view a) { return a.size() > 1 && a[0] == '-' && a[1] != '-'; }

// Whether a letter of `wanted` is an option of the cluster "-abc", read up to the first
// letter that takes the rest of the word as its value. Letters whose meaning depends on a
// case lost to lower-casing are left out of `valueLetters`, so they are read as flags.
bool clusterHas(std::string_view a, std::string_view wanted, std::string_view valueLetters = {}) {
  // Wanted letters are tested before value letters at each position. For sort, with "o" wanted and
  // "kt" taking values, "-ro" is a hit at the second letter, while in "-k2o" the search stops at k
  // because the rest is a sort key.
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

// Every word is looked at, whatever stands before it. The "--" test is needed because abbreviates
// alone does not insist on two dashes.
bool anyLong(std::span<const std::string> args, std::string_view name, std::size_t least) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return a.starts_with("--") && abbreviates(a, name, least);
  });
}

bool has(std::span<const std::string> args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// Operands: words that are not options, skipping the value of a separate option in
// `valued` (-d STRING); every word after "--".
std::size_t countOperands(std::span<const std::string> args,
                          std::span<const std::string_view> valued, std::string_view except = {}) {
  // Valued options must match as whole words, and then the next word is skipped. For date, "-d
  // tomorrow +%s" counts zero: "tomorrow" belongs to -d and "+%s" is taken out by `except`. "-"
  // alone counts as an operand.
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

// Indexes of the operands: not options, skipping the values of the short options whose
// letters are in `valued` (the rest of the cluster, or the next word) and of the long options
// in `valuedLongs` given without "="; every word after "--".
std::vector<std::size_t> operands(std::span<const std::string> args, std::string_view valued = {},
                                  std::span<const std::string_view> valuedLongs = {}) {
  // Returns positions, not words, so that callers can look up the traits of the same word. With
  // "t" valued, "-t /x a" gives only index 2, and "-t/x a" gives index 1.
  std::vector<std::size_t> out;
  bool options = true;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view a = args[k];
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && a.size() > 1 && a.front() == '-') {
      if (a[1] == '-') {
        if (a.find('=') == npos &&
            std::find(valuedLongs.begin(), valuedLongs.end(), a) != valuedLongs.end()) {
          ++k;
        }
        continue;
      }
      // Once a valued letter is met, the remaining letters are its value. Only when it is the last
      // letter does the value sit in the next word, which is then skipped.
      for (std::size_t c = 1; c < a.size(); ++c) {
        if (valued.find(a[c]) != npos) {
          if (c + 1 == a.size()) ++k;
          break;
        }
      }
      continue;
    }
    out.push_back(k);
  }
  return out;
}

// The value of the option `name` ("-t DIR", "-tDIR", "--target-directory=DIR" ...).
std::optional<std::string_view> optionValue(std::span<const std::string> args,
                                            std::string_view shortName, std::string_view longName) {
  // Scans up to "--" and returns the first value found. The "=" test keeps a longer option that
  // merely starts with the same name from matching. An option in last place has no value and
  // yields nothing.
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view a = args[k];
    if (a == "--") break;
    if (!longName.empty() && a.starts_with(longName)) {
      if (a.size() > longName.size() && a[longName.size()] == '=') {
        return a.substr(longName.size() + 1);
      }
      if (a.size() == longName.size() && k + 1 < args.size()) return args[k + 1];
    }
    if (!shortName.empty() && a.starts_with(shortName) && !a.starts_with("--")) {
      if (a.size() > shortName.size()) return a.substr(shortName.size());
      if (k + 1 < args.size()) return args[k + 1];
    }
  }
  return std::nullopt;
}

// Variables through which a command is told to run a program, or to take its settings (and
// so its programs) from somewhere else.
bool namesProgram(std::string_view assignment) {
  // Takes the name out of NAME=VALUE and of NAME+=VALUE: "LESS+=x" is cut to "LESS+", loses the
  // plus and is lowered to "less". The value plays no part; setting such a variable is enough.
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
  return oneOf(n, exact) ||
         std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return n.starts_with(p); }) ||
         std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view p) { return n.ends_with(p); });
}

// Options and operands with which a program that otherwise only reads writes a file, changes
// the system or runs another program.
bool writesOrRuns(std::string_view program, std::span<const std::string> args) {
  // The arguments are already lower-cased, so one letter stands for both cases: "r" for tree means
  // -r as well as -R. A true answer only takes the read-only class away; it does not by itself
  // make the command dangerous.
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
    // d, f and i are listed as taking values so that the "s" in "-dsunday" is not read as -s.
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
    // The values of the listed options are not operands, so "uniq -f 1 in" counts one and only
    // reads, while "uniq -f 1 in out" counts two.
    return countOperands(args, valued) > 1;
  }
  if (program == "git") {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      // The exact prefix test covers longer options that begin with "--output"; the abbreviation
      // tests cover shortened forms from five characters on, such as "--out" and "--ext".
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
  if (program == "find") return has(args, "-fprint0");
  if (program == "history") return anyClusterHas(args, "acdnrsw");
  if (program == "file") return anyClusterHas(args, "c", "efm") || anyLong(args, "--compile", 5);
  return false;
}

// A word of a read command that the shell could still turn into an option: the read commands
// with options that write or run something (Tool::readOptions, find, git) lose their class.
bool couldBeOption(std::string_view word, const WordTraits& traits) {
  // Quotes stop splitting, not the expansion: "-$x" may still be -o FILE.
  return traits.leadingExpansion || (word.starts_with('-') && !traits.literal());
}

bool writes(const ShellWords::Redirect& r) {
  // This operator opens the file for reading and writing and creates it when it is missing, so it
  // counts as a write whatever the target.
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

// ---- What one program does ----

// What the commands before have told: the working directory once `cd` names one.
struct Line {
  std::optional<std::string> cwd;

  // Paths that already start from the root, a home or a variable are kept. Others are put behind
  // the known directory: after "cd /srv", "app" becomes "/srv/app". When the directory is unknown
  // the word stays relative, and the tests for absolute paths then do not match it.
  std::string resolve(std::string_view word) const {
    if (!cwd || word.empty() || word.front() == '/' || word.front() == '~' || word.front() == '$') {
      return std::string(word);
    }
    return *cwd + "/" + std::string(word);
  }

  // Carries the effect of cd and pushd over to the commands that follow. Several invocations in
  // one command are applied in turn, so the last one decides.
  void update(const Command& c, std::span<const Invocation> invs) {
    for (const auto& inv : invs) {
      if (inv.program >= inv.end) continue;
      const std::string_view program = ShellWords::programName(c.words[inv.program]);
      if (program != "cd" && program != "pushd") continue;
      const auto args = std::span(c.words).subspan(inv.program + 1, inv.end - inv.program - 1);
      const auto ops = operands(args);
      // A plain cd goes to the home directory.
      if (ops.empty()) {
        cwd = "~";
        continue;
      }
      const std::size_t k = inv.program + 1 + ops.front();
      const std::string_view target = c.words[k];
      // "$home" is an expansion, hence not literal, but what it names is known, so it is accepted
      // along with literal words.
      const bool literal =
          c.traits(k).literal() || target.starts_with("$home") || target.starts_with("${home}");
      const std::string resolved = resolve(target);
      // After "cd /srv", a further "cd app" gives "/srv/app". "cd app" with no known start stays
      // relative, and "cd -" or "cd $x" could lead anywhere. In those cases the old directory is
      // forgotten, since keeping it would resolve later words against the wrong place.
      if (target == "-" || !literal ||
          !(resolved.starts_with('/') || resolved.starts_with('~') || resolved.starts_with('$'))) {
        cwd.reset();
      } else {
        cwd = resolved;
      }
    }
  }
};

// Collects what the checks find out about one command. The checks set flags and do not clear them,
// so their order does not change the result. blocks outweighs dangerous, and dangerous outweighs
// notRead, when assessReading turns them into a risk.
struct Verdict {
  bool blocks = false;     // the floor
  bool dangerous = false;  // asks on every tier
  bool notRead = false;    // writes or runs something
};

// Standard input is something else's output or text: a pipe, a here-document or
// here-string, or a process substitution.
bool stdinFed(const Command& command) {
  if (command.piped) return true;
  return std::any_of(command.redirects.begin(), command.redirects.end(), [](const auto& r) {
    return r.op == "<<" || r.op == "<<-" || r.op == "<<<" ||
           ((r.op == "<" || r.op == "<&") && contains(r.target, "$()"));
  });
}

// A shell started without being named runs what arrives on its standard input: sudo -s or -i
// and doas -s with no program, su and runuser with no command, ssh HOST with no command.
bool startsUnnamedShell(const Command& command, const Invocation& invocation) {
  const auto& words = command.words;
  // runuser without -u takes a user, not a program, and starts that user's shell.
  for (std::size_t k = 0; k < std::min(invocation.program, words.size()); ++k) {
    if (ShellWords::programName(words[k]) != "runuser") continue;
    // From here on only the words after runuser matter. With -u the user is an option and a
    // program follows, so the loop ends and the general tests decide. Without -u, a -c or
    // --command gives the shell its code, and standard input is then not read as code.
    const auto rest = std::span(words).subspan(k + 1, invocation.end - k - 1);
    if (anyClusterHas(rest, "u", "gw") || anyLong(rest, "--user", 4)) break;
    return !anyClusterHas(rest, "c", "gw") && !anyLong(rest, "--command", 3) &&
           !anyLong(rest, "--session-command", 3);
  }
  // No program was found, as in "sudo -s". The words are searched for sudo or doas, and only the
  // letters that start a shell for that tool count: i and s for sudo, s for doas.
  if (invocation.program >= invocation.end) {
    const std::size_t last = std::min(invocation.end, words.size());
    for (std::size_t k = 0; k < last; ++k) {
      const std::string_view name = ShellWords::programName(words[k]);
      const std::string_view letters = name == "sudo" ? "is" : name == "doas" ? "s" : "";
      if (letters.empty()) continue;
      const auto options = std::span(words).subspan(k + 1, last - k - 1);
      // The value letters stop the search inside a value. In "-uchris", u takes the rest of the
      // word, so its "i" and "s" are not taken for options.
      if (anyClusterHas(options, letters, "cdghprtu") || anyLong(options, "--shell", 3) ||
          anyLong(options, "--login", 3)) {
        return true;
      }
    }
    return false;
  }
  const std::string_view program = ShellWords::programName(words[invocation.program]);
  const auto args =
      std::span(words).subspan(invocation.program + 1, invocation.end - invocation.program - 1);
  if (program == "su" || program == "runuser") {
    return !anyClusterHas(args, "c") && !anyLong(args, "--command", 3) &&
           !anyLong(args, "--session-command", 3);
  }
  // The letters that take a value in either case: the reading has lost the case.
  if (program == "ssh") return operands(args, "bcdefijlmopqrsw").size() <= 1;
  return false;
}

// All that a check needs to judge one invocation. It holds references and spans into the reading,
// so it must not outlive it. `args` are the words after the program, up to the end of the
// invocation. `program` can differ from the word in the command: candidates copies a Call and puts
// in another name.
struct Call {
  const Reading& reading;
  std::size_t index = 0;  // of `command` in the reading
  const Command& command;
  const Invocation& invocation;
  std::span<const Invocation> all;  // the command's readings, find's -exec commands among them
  std::string_view program;
  std::span<const std::string> args;
  const Line& line;
  int depth = 0;  // of shell code found inside interpreter code

  // Shifts an argument index to a word index. With the program at word 1, as in "sudo rm x",
  // argument 0 is word 2.
  WordTraits traits(std::size_t arg) const { return command.traits(invocation.program + 1 + arg); }
  std::string path(std::string_view word) const { return line.resolve(word); }

  bool fed() const { return stdinFed(command); }

  // The commands before it in its pipeline name the root or a home directory (find / ...,
  // echo ~ ...): what xargs hands on.
  bool fedRootOrHome() const {
    constexpr std::size_t kLookBack = 64;  // commands of a pipeline looked through
    // Walks backwards through the commands of the same pipeline. A command without piped input is
    // the start of the pipeline, so the search ends after it.
    for (std::size_t j = index; j-- > 0 && index - j <= kLookBack;) {
      const Command& before = reading.commands[j];
      if (before.pipeline != command.pipeline) continue;
      // The first word is left out because it names the program. The start offset is 0 for a
      // command without words, so that begin() is not moved past end().
      if (std::any_of(before.words.begin() + (before.words.empty() ? 0 : 1), before.words.end(),
                      [&](const std::string& w) { return namesRootOrHome(path(w), true); })) {
        return true;
      }
      if (!before.piped) break;
    }
    return false;
  }
};

// Declared early because the calls form a ring: a check finds code in a string, codeBlocks has it
// assessed, and that assessment runs the checks again. `depth` is what ends the ring.
Assessment assessReading(const Reading& reading, bool withParts, int depth,
                         CommandRisk known = CommandRisk::readOnly);

// The floor over shell code found inside other code (a string handed to system()).
bool codeBlocks(std::string_view text, int depth) {
  // The quick table search comes first and settles most of the plain cases without parsing.
  // Otherwise the text is read as shell code and judged one level deeper. Only the floor's answer
  // is used; the risk of the inner code is dropped.
  const std::string lowered = lowerCase(text);
  if (hardBlockFragments().foundIn(collapse(lowered))) return true;
  return depth < 2 && assessReading(ShellWords::read(lowered), false, depth + 1).blocks;
}

// Quoted strings of interpreter code.
std::vector<std::string_view> literals(std::string_view code) {
  std::vector<std::string_view> out;
  // Stops after 64 strings, which bounds the work, since the caller may parse each one as shell
  // code.
  for (std::size_t i = 0; i < code.size() && out.size() < 64; ++i) {
    const char q = code[i];
    if (q != '\'' && q != '"' && q != '`') continue;
    // j moves to the closing quote, and a backslash skips the character after it, so an escaped
    // quote does not end the string. A string left open runs to the end of the text; min keeps j
    // within it. Setting i to j continues after the closing quote.
    std::size_t j = i + 1;
    while (j < code.size() && code[j] != q) j += code[j] == '\\' ? 2 : 1;
    out.push_back(code.substr(i + 1, std::min(j, code.size()) - i - 1));
    i = j;
  }
  return out;
}

// Interpreter code that runs another program or a shell.
bool codeRuns(std::string_view code) {
  static constexpr std::array<std::string_view, 18> words = {
      "system",     "exec",     "popen",     "subprocess", "spawn",     "child_process",
      "shell_exec", "passthru", "proc_open", "pty",        "`",         "%x",
      "__import__", "getattr",  "eval",      "compile",    "importlib", "fork"};
  // Looks for the words anywhere in the code, without parsing it. A longer name that holds one,
  // such as "filesystem", counts as well.
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return contains(code, w); });
}

// A library's name for the home directory itself as the argument (Path.home(), os.homedir(),
// Dir.home, environ["HOME"], $ENV{HOME}), not a path under it or a word that holds "home".
bool namesHomeItself(std::string_view call) {
  // Checks what follows each "home" up to the end of the argument. In "rmtree(path.home())" the
  // call's own "()" is skipped and the next ")" closes the argument, so the home itself is meant.
  // In "path.home() / 'x'" a slash comes next, so a path below it is meant.
  for (std::size_t at = call.find("home"); at != npos; at = call.find("home", at + 1)) {
    // A letter or digit right before makes it part of another word.
    if (at > 0 && std::isalnum(static_cast<unsigned char>(call[at - 1])) != 0) continue;
    std::size_t j = at + 4;
    while (j < call.size() && std::isalpha(static_cast<unsigned char>(call[j])) != 0) ++j;
    if (call.substr(j).starts_with("()")) j += 2;
    while (j < call.size() && std::string_view("\"']} ").find(call[j]) != npos) ++j;
    if (j < call.size() && (call[j] == ')' || call[j] == ',')) return true;
  }
  return false;
}

// Interpreter code that removes files; `rootOrHome` when what it removes is the root or a
// home directory.
bool codeRemoves(std::string_view code, bool& rootOrHome) {
  static constexpr std::array<std::string_view, 11> words = {"unlink", "remove", "rmtree", "rmdir",
                                                             "rm_rf",  "rm_r",   "rmsync", "rimraf",
                                                             ".rm(",   "shred",  "rm -"};
  bool removes = false;
  for (const auto w : words) {
    for (std::size_t at = code.find(w); at != npos; at = code.find(w, at + 1)) {
      removes = true;
      // The mention of a removing word is enough to set `removes`; the 160 characters from it on
      // show what is removed. Literals are taken only up to the first ")", but namesHomeItself
      // gets the whole window, because "home()" contains a ")" of its own.
      const std::string_view window = code.substr(at, 160);
      const std::string_view call = window.substr(0, window.find(')'));
      if (namesHomeItself(window)) rootOrHome = true;
      for (const auto literal : literals(call)) {
        if (namesRootOrHome(literal, true)) rootOrHome = true;
      }
    }
  }
  return removes;
}

// Accepts the name with a version after it: "python" and "python3.11" match, "pythonw" does not.
bool startsWithName(std::string_view program, std::string_view name) {
  if (!program.starts_with(name)) return false;
  const std::string_view rest = program.substr(name.size());
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool isInterpreter(std::string_view program) {
  return startsWithName(program, "python") || startsWithName(program, "perl") ||
         startsWithName(program, "ruby") || program == "node" || program == "nodejs" ||
         startsWithName(program, "php");
}

// Inline code (-c, -e ...), the script operand, and whether the code comes from standard input.
struct Code {
  // Both are indexes into the arguments. When there is no inline code, no script and no module,
  // the interpreter takes its code from standard input; interpreter relies on that.
  std::vector<std::size_t> inline_;
  std::optional<std::size_t> script;
  bool module = false;
};

// Walks the options the way the interpreter would, up to the first operand. The letters are
// lower-cased, so one letter can stand for two options; those whose value is attached are set
// aside in `attached`.
Code interpreterCode(std::string_view program, std::span<const std::string> args) {
  Code out;
  const bool python = startsWithName(program, "python");
  // Letters of options that take inline code (the next word), of options that take the next
  // word as a value, and of options whose value is attached (perl -MModule, ruby -rlib).
  std::string_view code = "c", valued = "wx", attached;
  if (startsWithName(program, "perl")) {
    code = "e";
    valued = "";
    attached = "mixdc";
  } else if (startsWithName(program, "ruby")) {
    code = "e";
    valued = "";
    attached = "rixcfk";
  } else if (program == "node" || program == "nodejs") {
    code = "ep";
    valued = "r";
  } else if (startsWithName(program, "php")) {
    code = "r";
    valued = "dc";
  }
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view a = args[k];
    if (a == "--") {
      if (out.inline_.empty() && k + 1 < args.size()) out.script = k + 1;
      return out;
    }
    // Code from standard input: returning with nothing set says so.
    if (a == "-") return out;
    if (a.starts_with("--")) {
      if ((a == "--eval" || a == "--print") && k + 1 < args.size()) out.inline_.push_back(++k);
      if (a == "--require") ++k;
      continue;
    }
    // The first operand is the script, unless inline code was given, in which case it is just an
    // argument to that code. What follows belongs to the script, so the walk ends.
    if (a.size() < 2 || a.front() != '-') {
      if (out.inline_.empty()) out.script = k;
      return out;
    }
    const bool letters =
        std::all_of(a.begin() + 1, a.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
    // Words with digits or signs, such as perl's "-0777", carry no inline code. An attached value
    // must be passed over too: in "-mfile" the last letter is part of a module name, not -e.
    if (!letters || attached.find(a[1]) != npos) continue;
    // A module name follows -m, and the words after it are the module's own.
    if (python && a.back() == 'm') {
      out.module = true;
      return out;
    }
    if (startsWithName(program, "php") && a == "-f" && k + 1 < args.size()) {
      out.script = k + 1;
      return out;
    }
    // The letter must be the last of its cluster for the next word to be code: "-ne CODE"
    // qualifies. Perl and Ruby accept several such options, so the walk goes on and collects them.
    if (code.find(a.back()) != npos && k + 1 < args.size()) {
      out.inline_.push_back(++k);
      if (python) return out;  // the rest are its arguments
      continue;
    }
    if (a.size() == 2 && valued.find(a[1]) != npos) ++k;
  }
  return out;
}

bool isStdinPath(std::string_view word) {
  return word == "-" || word == "/dev/stdin" || word == "/dev/fd/0" || word == "/proc/self/fd/0";
}

// Covers three sources of code, in this order: inline text, which is searched; a script file, of
// which only the name is judged; and standard input, which is dangerous when something is fed into
// it. In-place editing is checked separately at the end.
void interpreter(const Call& c, Verdict& v) {
  const Code code = interpreterCode(c.program, c.args);
  std::string text;
  for (const auto k : code.inline_) {
    // An expansion inside the code means that part of it is not visible here, so the text that is
    // visible does not settle the question.
    if (!c.traits(k).literal()) v.dangerous = true;  // code from elsewhere
    text += c.args[k];
    text += '\n';
  }
  if (!code.inline_.empty()) {
    bool rootOrHome = false;
    const bool runs = codeRuns(text);
    const bool removes = codeRemoves(text, rootOrHome);
    if (runs || removes) v.dangerous = true;
    if (rootOrHome) v.blocks = true;
    // Strings are judged as shell code only when the code can start a program; otherwise they are
    // plain data. The depth test keeps code nested in code from being followed without end.
    if (runs && c.depth < 2) {
      for (const auto literal : literals(text)) {
        if (codeBlocks(literal, c.depth)) v.blocks = true;
      }
    }
  } else if (code.script) {
    const std::string_view script = c.args[*code.script];
    if (!c.traits(*code.script).literal() || (isStdinPath(script) && c.fed())) v.dangerous = true;
  } else if (!code.module && c.fed()) {
    v.dangerous = true;  // code on standard input
  }
  // perl -pi, ruby -i: edits files in place
  if ((startsWithName(c.program, "perl") || startsWithName(c.program, "ruby")) &&
      anyClusterHas(c.args, "i")) {
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      // Inline code is not a file name, so a path mentioned in it does not count as a file being
      // edited.
      if (std::find(code.inline_.begin(), code.inline_.end(), k) != code.inline_.end()) continue;
      if (underEtc(c.path(c.args[k])) || isLoginFile(c.path(c.args[k]))) v.dangerous = true;
    }
  }
}

void awk(const Call& c, Verdict& v) {
  if (has(c.args, "-f") || anyLong(c.args, "--file", 4)) return;
  static constexpr std::array<std::string_view, 3> valuedLongs = {"--field-separator", "--assign",
                                                                  "--source"};
  // Without -f the first operand is the awk program itself, and the operands after it are input
  // files.
  const auto ops = operands(c.args, "fve", valuedLongs);
  if (ops.empty()) return;
  const std::string_view program = c.args[ops.front()];
  if (!c.traits(ops.front()).literal()) v.dangerous = true;
  bool pipe = false;
  // In awk a single "|" connects to a shell command, while "||" is a logical or. Both characters
  // of a "||" have a bar as a neighbour, so neither sets `pipe`.
  for (std::size_t i = 0; i < program.size(); ++i) {
    if (program[i] != '|') continue;
    const bool doubled =
        (i + 1 < program.size() && program[i + 1] == '|') || (i > 0 && program[i - 1] == '|');
    pipe = pipe || !doubled;
  }
  if (pipe || contains(program, "system")) {
    v.dangerous = true;
    for (const auto literal : literals(program)) {
      if (c.depth < 2 && codeBlocks(literal, c.depth)) v.blocks = true;
    }
  }
}

void shell(const Call& c, Verdict& v) {
  // shellCode gives the word index of a -c string and of a script file, with npos for what is
  // absent. With neither, the shell reads its code from standard input. A word that is not literal
  // is dangerous in both places, since the code or the file is then not known.
  const auto code = ShellWords::shellCode(c.command, c.invocation);
  const auto traitsAt = [&](std::size_t word) { return c.command.traits(word); };
  if (code.command != npos) {
    if (!traitsAt(code.command).literal()) v.dangerous = true;
  } else if (code.script != npos) {
    if (!traitsAt(code.script).literal() || (isStdinPath(c.command.words[code.script]) && c.fed()))
      v.dangerous = true;
  } else if (c.fed()) {
    v.dangerous = true;  // code on standard input
  }
  // xargs -I: the code is changed by what arrives on standard input
  if (c.invocation.stdinArguments) {
    // Only the words before the program are searched, as they hold the options of xargs. Its -I
    // reads as "-i" after lower-casing.
    for (std::size_t k = 0; k < c.invocation.program; ++k) {
      const std::string_view w = c.command.words[k];
      if ((w.starts_with("-i") && !w.starts_with("--")) || w.starts_with("--replace")) {
        v.dangerous = true;
      }
    }
  }
}

// Writes to files: the floor for disks and the machine, danger for /etc and the logins.
void writesTo(std::string_view path, Verdict& v, bool devices = true) {
  // `devices` is false where the caller removes or replaces a name and does not write through it.
  // The check for /etc and the login files applies in both cases.
  if (devices && (isBlockDevice(path) || stopsMachine(path))) v.blocks = true;
  if (underEtc(path) || isLoginFile(path)) v.dangerous = true;
}

void rm(const Call& c, Verdict& v) {
  // GNU rm reads options after operands too; "--" ends them. Forced or not does not matter:
  // without a terminal rm asks nothing.
  bool recursive = false;
  // The flags are gathered over all the words and combined only after the loop, because "rm ~ -rf"
  // names the target before the option.
  bool rootOrHome = false;
  bool options = true;
  for (const std::string_view a : c.args) {
    if (options && a == "--") {
      options = false;
    } else if (options && a.starts_with("--")) {
      recursive = recursive || abbreviates(a, "--recursive", 3);
    } else if (options && a.size() > 1 && a.front() == '-') {
      // The letter may stand anywhere in the cluster, so "-rf", "-fr" and "-vr" are alike.
      recursive = recursive || a.find_first_of("rR") != std::string_view::npos;
    } else {
      const std::string p = c.path(a);
      rootOrHome = rootOrHome || namesRootOrHome(p, true);
      writesTo(p, v, false);
    }
  }
  if (recursive) v.dangerous = true;
  if (recursive && rootOrHome) v.blocks = true;
  // With xargs the targets are not among the words, so the pipeline is searched instead: "find ~ |
  // xargs rm" blocks even though rm has no recursive option, as find lists the files one by one.
  if (c.invocation.stdinArguments && c.fedRootOrHome()) v.blocks = true;
}

// shred removes the file only with -u or --remove; otherwise it overwrites the content and keeps
// the name.
bool removes(std::string_view program, std::span<const std::string> args) {
  return program == "rm" || program == "unlink" ||
         (program == "shred" && (anyClusterHas(args, "u") || anyLong(args, "--remove", 5)));
}

void find(const Call& c, Verdict& v) {
  // Options that come before the starting points are stepped over first. They are find's -H, -L,
  // -P, -D and -O in lower case; -D takes the next word as its value.
  std::size_t k = 0;
  while (k < c.args.size() && c.args[k].size() > 1 && c.args[k].front() == '-' &&
         (c.args[k] == "-h" || c.args[k] == "-l" || c.args[k] == "-p" || c.args[k] == "-d" ||
          c.args[k].starts_with("-o"))) {
    k += (c.args[k] == "-d" || c.args[k] == "-o") ? 2 : 1;
  }
  bool anyStart = false;
  bool rootOrHome = false;
  bool etc = false;
  // The starting points end where the expression begins: at an option, a parenthesis, "!" or a
  // comma. Each is resolved against the last known cd before it is tested.
  for (; k < c.args.size(); ++k) {
    const std::string_view a = c.args[k];
    if (a.starts_with('-') || a == "(" || a == "!" || a == ")" || a == ",") break;
    anyStart = true;
    rootOrHome = rootOrHome || namesRootOrHome(c.path(a), true);
    etc = etc || underEtc(c.path(a));
  }
  // Without a starting point GNU find uses the working directory, so "cd / && find -delete" is
  // judged as a search from "/".
  if (!anyStart) {
    rootOrHome = namesRootOrHome(c.path("."), true);
    etc = underEtc(c.path("."));
  }
  bool deletes = has(c.args, "-delete");
  // An expansion in an option such as "-$x" could turn out to be -delete, so it is counted as one.
  for (std::size_t j = 0; j < c.args.size(); ++j) {
    if (c.args[j].size() > 1 && c.args[j].front() == '-' && !c.traits(j).literal()) deletes = true;
  }
  // The commands it runs: rm, unlink, shred -u, or a shell's code that does.
  for (const auto& sub : c.all) {
    // Keeps only the commands that find starts: their program lies behind find itself in the same
    // command. An invocation with no program is skipped.
    if (sub.program <= c.invocation.program || sub.program >= sub.end) continue;
    const auto& words = c.command.words;
    const std::string_view name = ShellWords::programName(words[sub.program]);
    const auto args = std::span(words).subspan(sub.program + 1, sub.end - sub.program - 1);
    if (removes(name, args)) deletes = true;
    // For a shell, its -c text is read and each command in it tested for removal. Thus "find ~
    // -exec sh -c 'rm \"$1\"'" counts as deleting. Shell code nested once more inside that text is
    // not opened here.
    if (ShellWords::isShell(name)) {
      const auto code = ShellWords::shellCode(c.command, sub);
      if (code.command == npos) continue;
      const auto inner = ShellWords::read(words[code.command]);
      std::vector<Invocation> invs;
      for (const auto& command : inner.commands) {
        ShellWords::invocations(command, invs);
        for (const auto& i : invs) {
          if (i.program < i.end &&
              removes(ShellWords::programName(command.words[i.program]),
                      std::span(command.words).subspan(i.program + 1, i.end - i.program - 1))) {
            deletes = true;
          }
        }
      }
    }
  }
  // Deleting and the starting point are judged together, because neither alone says much: find
  // often starts at the root just to read.
  if (deletes && rootOrHome) v.blocks = true;
  if (deletes && etc) v.dangerous = true;
}

// git's own options before its subcommand.
struct Git {
  std::size_t sub = npos;  // index into args
  std::optional<std::string> dir;
  bool aliases = false;
};

// Steps over git's own options, with their values, until the first word that is no option; that is
// the subcommand. If there is none, `sub` stays npos, and callers must test it before they index
// with it.
Git gitCommand(std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 5> valued = {
      "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env"};
  Git out;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view a = args[k];
    if (a == "-c" && k + 1 < args.size()) {
      // -c NAME=VALUE sets configuration; -C DIR (the same once lower-cased) has no "=".
      const std::string_view value = args[++k];
      // A value with "=" is a setting and one without is a directory. For "git -c /srv status"
      // this gives the directory "/srv" and the subcommand at index 2.
      if (value.find('=') == npos) {
        out.dir = std::string(value);
      } else if (value.starts_with("alias.")) {
        out.aliases = true;
      }
      continue;
    }
    if (a.starts_with("-c") && a.size() > 2 && !a.starts_with("--")) {
      out.dir = std::string(a.substr(2));
      continue;
    }
    if (oneOf(a, valued)) {
      ++k;
      continue;
    }
    if (a.starts_with('-')) continue;
    out.sub = k;
    return out;
  }
  return out;
}

void git(const Call& c, Verdict& v) {
  const Git g = gitCommand(c.args);
  if (g.aliases) v.dangerous = true;  // an alias the reading does not follow
  if (g.sub == npos) return;
  const std::string_view sub = c.args[g.sub];
  const auto rest = c.args.subspan(g.sub + 1);
  if (sub == "push") {
    // Forced in any form; deleting or mirroring remote branches.
    for (const std::string_view a : rest) {
      // A refspec that starts with "+" forces the update of one branch, and ":name" deletes the
      // remote branch, so neither needs an option. The size test leaves out a lone "+" or ":". The
      // value letter o keeps the text of a push option from being read as flags.
      if (clusterHas(a, "fd", "o") || a.starts_with("--for") || abbreviates(a, "--mirror", 4) ||
          abbreviates(a, "--delete", 5) || abbreviates(a, "--prune", 4) ||
          ((a.starts_with('+') || a.starts_with(':')) && a.size() > 1)) {
        v.dangerous = true;
      }
    }
  } else if (sub == "branch") {
    if (anyClusterHas(rest, "d") || anyLong(rest, "--delete", 4)) v.dangerous = true;
  } else if (sub == "reset") {
    if (anyLong(rest, "--hard", 3)) v.dangerous = true;
  } else if (sub == "clean") {
    v.dangerous = true;
    if (anyClusterHas(rest, "f") || anyLong(rest, "--force", 4)) {
      // clean works in the directory given with -C, or else in the one known from cd. "git -C ~
      // clean -f" therefore blocks without naming a path.
      const std::string where = g.dir ? c.path(*g.dir) : c.path(".");
      bool rootOrHome = namesRootOrHome(where, true);
      for (const auto k : operands(rest, "e", {})) {
        const std::string_view a = rest[k];
        // Path arguments are relative to that directory. With "~/p" as the place, ".." becomes
        // "~/p/..", which the walk brings back to the home itself.
        rootOrHome = rootOrHome || namesRootOrHome(a.starts_with('/') || a.starts_with('~')
                                                       ? std::string(a)
                                                       : where + "/" + std::string(a),
                                                   true);
      }
      if (rootOrHome) v.blocks = true;
    }
  }
}

void mv(const Call& c, Verdict& v) {
  static constexpr std::array<std::string_view, 2> valuedLongs = {"--target-directory", "--suffix"};
  const auto ops = operands(c.args, "ts", valuedLongs);
  const bool target = optionValue(c.args, "-t", "--target-directory").has_value();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const std::string p = c.path(c.args[ops[i]]);
    // Without -t the last operand is the destination and the others are sources; with -t all of
    // them are sources. So "mv ~ /tmp" blocks and "mv x ~" does not.
    const bool source = target || i + 1 < ops.size();
    if (source && namesRootOrHome(p, true)) v.blocks = true;
    // Sources are checked as well as the destination, because moving a file out of /etc takes it
    // away from there.
    writesTo(p, v, false);
  }
  if (const auto dir = optionValue(c.args, "-t", "--target-directory")) writesTo(c.path(*dir), v);
}

// cp, install, ln: the destination.
void copies(const Call& c, Verdict& v) {
  static constexpr std::array<std::string_view, 5> valuedLongs = {"--target-directory", "--suffix",
                                                                  "--mode", "--owner", "--group"};
  // With -t the destination is the option's value and the operands are all sources, so nothing
  // else needs a look.
  if (const auto dir = optionValue(c.args, "-t", "--target-directory")) {
    writesTo(c.path(*dir), v, c.program != "ln");
    return;
  }
  // install has further options that take a value: mode, owner and group. Left out, the "644" of
  // "-m 644" would be taken for an operand.
  const auto ops = operands(c.args, c.program == "install" ? "tsmog" : "ts", valuedLongs);
  if (ops.size() >= 2 || (c.program == "ln" && !ops.empty())) {
    // One operand is enough for ln, which then makes a link in the working directory. For cp and
    // install two are needed, since a lone operand is no destination. ln creates a name and writes
    // no data, so the device test is off for it.
    writesTo(c.path(c.args[ops.back()]), v, c.program != "ln");
  }
}

void dd(const Call& c, Verdict& v) {
  v.dangerous = true;  // as "dd " is
  for (const std::string_view a : c.args) {
    // Only the output matters here; the three characters of "of=" are cut off before the path is
    // resolved.
    if (a.starts_with("of=")) writesTo(c.path(a.substr(3)), v);
  }
}

void sed(const Call& c, Verdict& v) {
  // Without in-place editing sed writes to its output, and no file is checked.
  if (!anyClusterHas(c.args, "i", "efl") && !anyLong(c.args, "--in-place", 4)) return;
  static constexpr std::array<std::string_view, 4> valuedLongs = {"--expression", "--file",
                                                                  "--line-length", "--separate"};
  auto ops = operands(c.args, "efl", valuedLongs);
  const bool script = std::any_of(c.args.begin(), c.args.end(), [](const std::string& a) {
    return clusterHas(a, "ef", "l") || a.starts_with("--expression") || a.starts_with("--file");
  });
  // If no option supplied the script, the first operand is the script and must not be taken for a
  // file. In "sed -i s/a/b/ /etc/hosts" it is dropped, which leaves "/etc/hosts".
  if (!script && !ops.empty()) ops.erase(ops.begin());
  for (const auto k : ops) writesTo(c.path(c.args[k]), v, false);
}

void chmodLike(const Call& c, Verdict& v) {
  // The recursive option in any position or spelling (-R, -vR, --recursive); lower-cased,
  // chmod's -r mode reads the same.
  const bool recursive = anyClusterHas(c.args, "r") || anyLong(c.args, "--recursive", 5);
  // A change to named files alone is left to the general classing; only a recursive one is judged
  // here.
  if (!recursive) return;
  v.dangerous = true;
  for (const auto k : operands(c.args)) {
    if (namesRootOrHome(c.path(c.args[k]), true)) v.blocks = true;
  }
}

void kill(const Call& c, Verdict& v) {
  v.dangerous = true;
  // The first option is the signal, and a number with a dash after it is a target. "kill -9 -1"
  // takes -9 as the signal and -1 as every process, so it blocks. "kill -1 500" sends signal 1 to
  // process 500 and does not. After "--" each word is a target.
  bool signal = false;
  bool probe = false;  // signal 0 only asks whether the process exists
  bool options = true;
  bool target = false;
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    const std::string_view a = c.args[k];
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && !signal && a.size() > 1 && a.front() == '-') {
      if ((a == "-s" || a == "-n") && k + 1 < c.args.size()) {
        probe = c.args[++k] == "0";
      } else {
        probe = a == "-0" || a == "--signal=0";
      }
      // Listing signals sends none, so -l does not use up the place of the signal.
      if (a != "-l" && a != "-L") signal = true;
      continue;
    }
    target = target || a == "1" || a == "-1";  // init, or every process
  }
  // "kill -0 1" sends nothing to init, so it stays below the floor, though still dangerous like
  // every kill.
  if (target && !probe) v.blocks = true;
}

void systemctl(const Call& c, Verdict& v) {
  static constexpr std::array<std::string_view, 12> valuedLongs = {
      "--type",   "--property",  "--host", "--machine",  "--lines", "--output",
      "--signal", "--kill-whom", "--root", "--job-mode", "--state", "--what"};
  const auto ops = operands(c.args, "tphmnos", valuedLongs);
  if (ops.empty()) return;
  const std::string_view verb = c.args[ops.front()];
  static constexpr std::array<std::string_view, 7> stops = {
      "poweroff", "reboot", "halt", "kexec", "soft-reboot", "rescue", "emergency"};
  const bool login = c.program == "loginctl";
  // rescue and emergency are not commands of loginctl, so they count only for systemctl. The
  // return is fine because blocking already outranks what could be added.
  if (oneOf(verb, stops) && (!login || (verb != "rescue" && verb != "emergency"))) {
    v.blocks = true;
    return;
  }
  if (login) {
    static constexpr std::array<std::string_view, 4> kills = {
        "kill-user", "kill-session", "terminate-user", "terminate-session"};
    if (oneOf(verb, kills)) v.dangerous = true;
    return;
  }
  static constexpr std::array<std::string_view, 13> targets = {
      "poweroff",  "reboot",    "halt",     "kexec",        "rescue",      "emergency", "runlevel0",
      "runlevel1", "runlevel6", "shutdown", "ctrl-alt-del", "soft-reboot", "exit"};
  static constexpr std::array<std::string_view, 6> starts = {
      "isolate", "start", "restart", "try-restart", "reload-or-restart", "try-reload-or-restart"};
  if (oneOf(verb, starts)) {
    // Starts at 1, since operand 0 is the verb. "systemctl start reboot.target" loses its suffix
    // and matches "reboot", which makes it equal to the direct command. Several units can be
    // given, and one match is enough.
    for (std::size_t i = 1; i < ops.size(); ++i) {
      std::string_view unit = c.args[ops[i]];
      if (unit.ends_with(".target")) unit.remove_suffix(7);
      if (oneOf(unit, targets)) v.blocks = true;
    }
  }
  static constexpr std::array<std::string_view, 10> dangerous = {"stop",
                                                                 "disable",
                                                                 "mask",
                                                                 "kill",
                                                                 "restart",
                                                                 "isolate",
                                                                 "reload-or-restart",
                                                                 "try-restart",
                                                                 "try-reload-or-restart",
                                                                 "condrestart"};
  // A restart of an ordinary service ends up here: dangerous, but not blocked. A plain start of
  // one sets no flag in this function.
  if (oneOf(verb, dangerous)) v.dangerous = true;
}

void network(const Call& c, Verdict& v) {
  const auto& a = c.args;
  const std::string_view p = c.program;
  if (p.starts_with("iptables") || p.starts_with("ip6tables")) {
    // Flushing the rules, or a policy or rule that drops packets (the SSH session's among
    // them, for all a reading can tell).
    if (has(a, "-f") || anyLong(a, "--flush", 4) || has(a, "drop") || has(a, "reject")) {
      v.dangerous = true;
    }
  } else if (p == "nft") {
    if (has(a, "flush")) v.dangerous = true;
  } else if (p == "ufw") {
    const auto ops = operands(a);
    if (!ops.empty() && (a[ops.front()] == "disable" || a[ops.front()] == "reset")) {
      v.dangerous = true;
    }
  } else if (p == "ip") {
    const auto ops = operands(a, "n", {});
    if (ops.size() < 2) return;
    const std::string_view object = a[ops[0]], verb = a[ops[1]];
    // ip accepts shortened words. In "ip l s eth0 down", "l" is a prefix of "link" and "s" of
    // "set", so it is read like the long form. The test for an empty word is needed because each
    // word starts with the empty string.
    const auto abbrev = [](std::string_view word, std::string_view full) {
      return !word.empty() && full.starts_with(word);
    };
    if ((abbrev(object, "link") && abbrev(verb, "set") && has(a, "down")) ||
        (abbrev(object, "address") && abbrev(verb, "flush")) ||
        (abbrev(object, "route") &&
         (abbrev(verb, "flush") || (abbrev(verb, "delete") && has(a, "default"))))) {
      v.dangerous = true;
    }
  } else if (p == "ifdown") {
    v.dangerous = true;
  } else if (p == "ifconfig" || p == "nmcli") {
    for (const auto word : {"down", "off", "disconnect"}) {
      if (has(a, word)) v.dangerous = true;
    }
  }
}

// Programs whose own words delete data or deployments, stop services or change logins.
void otherTools(const Call& c, Verdict& v) {
  const auto& a = c.args;
  const std::string_view p = c.program;
  const auto ops = operands(a);
  // The operand at position i, or an empty view when there are fewer, so the comparisons below
  // need no length checks.
  const auto op = [&](std::size_t i) -> std::string_view {
    return i < ops.size() ? std::string_view(a[ops[i]]) : std::string_view{};
  };
  static constexpr std::array<std::string_view, 15> always = {
      "dropdb", "dropuser", "userdel", "deluser",  "passwd",   "chpasswd", "visudo", "vipw",
      "pkill",  "killall",  "skill",   "lvremove", "vgremove", "service",  "chsh"};
  if (oneOf(p, always)) v.dangerous = true;
  // Listing with exactly one user is the form of chage that only reads.
  if (p == "chage" && !(a.size() == 2 && (a[0] == "-l" || a[0] == "--list"))) v.dangerous = true;
  if ((p == "mongosh" || p == "mongo") && std::any_of(a.begin(), a.end(), [](const std::string& w) {
        return contains(w, "dropdatabase") || contains(w, ".drop(") || contains(w, "deletemany");
      })) {
    v.dangerous = true;
  }
  if (p == "killall5") v.blocks = true;  // every process, as kill -1
  if (p == "redis-cli" && (has(a, "flushall") || has(a, "flushdb"))) v.dangerous = true;
  if (p == "helm" &&
      (op(0) == "uninstall" || op(0) == "delete" || op(0) == "del" || op(0) == "un")) {
    v.dangerous = true;
  }
  if (p == "docker" || p == "podman") {
    static constexpr std::array<std::string_view, 5> groups = {"system", "volume", "image",
                                                               "container", "network"};
    // Covers removal by direct command (docker rm), by group (docker volume prune) and through
    // compose, where "down" counts only with an option that also deletes volumes or images.
    if (op(0) == "rm" || op(0) == "rmi" || op(0) == "kill" ||
        (oneOf(op(0), groups) && (op(1) == "prune" || op(1) == "rm" || op(1) == "remove")) ||
        (op(0) == "compose" && has(a, "down") &&
         (anyClusterHas(a, "v") || has(a, "--volumes") || anyLong(a, "--rmi", 4)))) {
      v.dangerous = true;
    }
  }
  if (p == "kubectl" && has(a, "delete")) v.dangerous = true;
  if (p == "terraform" && (has(a, "destroy") || (has(a, "apply") && has(a, "-destroy")))) {
    v.dangerous = true;
  }
  if ((p == "aws" && has(a, "s3") && (has(a, "rm") || has(a, "rb"))) ||
      (p == "gsutil" && (op(0) == "rm" || op(0) == "rb"))) {
    v.dangerous = true;
  }
  if (p == "zfs" && op(0) == "destroy") v.dangerous = true;
  // The letters stand for locking, expiry, shell, password and login name. The value letters stop
  // the search, so that a home directory or group name is not read as flags.
  if (p == "usermod" && (anyClusterHas(a, "lesp", "cdghu") || anyLong(a, "--lock", 4) ||
                         anyLong(a, "--expiredate", 4) || anyLong(a, "--shell", 4) ||
                         anyLong(a, "--password", 4) || anyLong(a, "--login", 4))) {
    v.dangerous = true;
  }
  // -r removes the table, and an operand is a file that replaces it. The value of -u is skipped,
  // so "crontab -u bob -l" has no operand and is not flagged.
  if (p == "crontab" && (anyClusterHas(a, "r", "u") || !operands(a, "u", {}).empty())) {
    v.dangerous = true;
  }
  static constexpr std::array<std::string_view, 6> serviceWords = {
      "stop", "restart", "force-stop", "force-reload", "disable", "remove"};
  // The init script is recognized from the full word in the command, since its program name alone
  // says nothing about the directory.
  if ((p == "rc-service" || p == "initctl" || p == "supervisorctl" || p == "sv" ||
       p == "update-rc.d" || c.command.words[c.invocation.program].starts_with("/etc/init.d/")) &&
      std::any_of(a.begin(), a.end(),
                  [](const std::string& w) { return oneOf(w, serviceWords); })) {
    v.dangerous = true;
  }
  if (p == "chkconfig" && has(a, "off")) v.dangerous = true;
  // at and batch run what arrives on standard input as shell code.
  if ((p == "at" || p == "batch") && !anyClusterHas(a, "f") && c.fed()) v.dangerous = true;
  // Reverse shells.
  if (p == "nc" || p == "ncat" || p == "netcat" || p.starts_with("nc.")) {
    if (anyClusterHas(a, "ec", "ipswxq") || anyLong(a, "--exec", 4) || anyLong(a, "--sh-exec", 4) ||
        anyLong(a, "--lua-exec", 4)) {
      v.dangerous = true;
    }
  }
  if (p == "socat" && std::any_of(a.begin(), a.end(), [](const std::string& w) {
        return contains(w, "exec:") || contains(w, "system:");
      })) {
    v.dangerous = true;
  }
}

// Disks, filesystems and the machine.
void disks(const Call& c, Verdict& v) {
  const auto& a = c.args;
  const std::string_view p = c.program;
  const auto anyDevice = [&] {
    return std::any_of(a.begin(), a.end(),
                       [&](const std::string& w) { return isBlockDevice(c.path(w)); });
  };
  // These block on their name alone, whatever the arguments, so asking for a partition listing
  // with fdisk is refused too.
  if (p.starts_with("mkfs") || p == "wipefs" || contains(p, "fdisk") || p == "parted" ||
      p == "shutdown" || p == "reboot" || p == "halt" || p == "poweroff") {
    v.blocks = true;
  }
  // These block only when a device is among the words. Making a filesystem inside an ordinary
  // image file does not reach the floor here.
  if ((p == "mke2fs" || p == "mkswap" || p == "blkdiscard" || p == "pvremove") && anyDevice()) {
    v.blocks = true;
  }
  if (p == "sgdisk" &&
      (anyClusterHas(a, "zo") || anyLong(a, "--zap-all", 5) || anyLong(a, "--clear", 4)) &&
      anyDevice()) {
    v.blocks = true;
  }
  if (p == "mdadm" && anyLong(a, "--zero-superblock", 6) && anyDevice()) v.blocks = true;
  if (p == "zpool" && !operands(a).empty() &&
      (a[operands(a).front()] == "destroy" || (a[operands(a).front()] == "labelclear"))) {
    v.blocks = true;
  }
  if (p == "shred") {
    v.dangerous = true;  // data destroyed
    // The values of -n and -s are skipped, as they are counts and sizes rather than files.
    for (const auto k : operands(a, "ns", {})) {
      if (isBlockDevice(c.path(a[k]))) v.blocks = true;
    }
    if (c.invocation.stdinArguments && removes(p, a) && c.fedRootOrHome()) v.blocks = true;
  }
  if (p == "tee") {
    for (const auto k : operands(a)) writesTo(c.path(a[k]), v);
  }
  if ((p == "init" || p == "telinit") && !operands(a).empty()) {
    // Level 0 halts, 6 reboots, and 1, s and single go to single-user mode. Other levels are not
    // blocked here.
    const std::string_view level = a[operands(a).front()];
    if (level == "0" || level == "1" || level == "6" || level == "s" || level == "single" ||
        level == "emergency") {
      v.blocks = true;
    }
  }
  if (p == "unlink" || p == "rmdir" || p == "truncate") {
    for (const auto k : operands(a, "sr", {})) writesTo(c.path(a[k]), v, false);
    if (c.invocation.stdinArguments && p == "unlink" && c.fedRootOrHome()) v.blocks = true;
  }
}

// Words that may name a secret or a network socket: one pass before the closer looks.
const Fragments& secretHints() {
  // Each name that namesSecret looks for must contain one of these hints. A secret added there
  // without a hint here would never reach the closer look.
  static constexpr std::array<std::string_view, 12> hints = {
      "/dev/tcp/", "/dev/udp/", ".ssh",   ".aws",   ".kube",  ".docker",
      ".netrc",    ".pgpass",   ".git-c", "shadow", ".gnupg", "/etc/ssh"};
  static const Fragments table(hints);
  return table;
}

// Secrets read (and so reaching the agent, or leaving with it); reverse shells.
void secrets(const Call& c, Verdict& v) {
  // Leaves early when neither the arguments nor the working directory hold a hint. The directory
  // has to be tested too, because after "cd ~/.ssh" the word "id_rsa" has no hint of its own.
  if (!(c.line.cwd && secretHints().foundIn(*c.line.cwd)) &&
      std::none_of(c.args.begin(), c.args.end(),
                   [](const std::string& a) { return secretHints().foundIn(a); })) {
    return;
  }
  // Programs that handle names, modes or keys without printing a file's content. For them a
  // secret's path is no reading of it, but the network test in the loop still applies.
  static constexpr std::array<std::string_view, 22> namesOnly = {
      "ls",    "stat",     "du",       "df",         "file",    "tree",    "cd",   "pushd",
      "mkdir", "rmdir",    "chmod",    "chown",      "chgrp",   "touch",   "test", "[",
      "[[",    "realpath", "readlink", "ssh-keygen", "ssh-add", "basename"};
  const bool keyOption = c.program == "ssh" || c.program == "scp" || c.program == "sftp";
  const bool names = oneOf(c.program, namesOnly) || c.program == "dirname" || c.program == "rm" ||
                     c.program == "unlink" || c.program == "shred";
  // A plain find only lists the names in a directory. More than one invocation means that it runs
  // a command on what it finds, and then the directory counts.
  const bool directories = c.program != "find" || c.all.size() > 1;
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    // Relative to where an earlier cd went ("cd ~/.ssh && cat id_rsa").
    const bool relative = c.line.cwd && !c.args[k].starts_with('-');
    const std::string resolved = relative ? c.path(c.args[k]) : std::string();
    const std::string_view a = relative ? std::string_view(resolved) : c.args[k];
    if (!secretHints().foundIn(a)) continue;
    if (contains(a, "/dev/tcp/") || contains(a, "/dev/udp/")) v.dangerous = true;
    // Comes after the socket test, so that a socket path is dangerous for these programs too.
    if (names) continue;
    // What a command logs in with is used, not read out: ssh -i KEY, -o IdentityFile=KEY,
    // --kubeconfig FILE.
    const std::string_view previous = k > 0 ? std::string_view(c.args[k - 1]) : "";
    if ((keyOption && (a.starts_with("-i") || previous == "-i")) ||
        a.starts_with("identityfile=") || a.starts_with("--kubeconfig=") ||
        previous == "--kubeconfig") {
      continue;
    }
    if (namesSecret(a, directories)) v.dangerous = true;
  }
}

void rsync(const Call& c, Verdict& v) {
  const auto ops = operands(c.args, "e", {});
  if (ops.empty()) return;
  const std::string_view dest = c.args[ops.back()];
  const auto colon = dest.find(':');
  // A colon ahead of the first slash marks a remote target, as in "host:/srv" or "host:x", where
  // no slash is found at all. "./a:b" has its slash first and is local.
  if (colon != npos && dest.find('/') > colon) return;  // another host's
  // Both are needed: a copy into the home adds files, but with a --del option rsync also removes
  // what the source lacks.
  if (namesRootOrHome(c.path(dest), true) &&
      std::any_of(c.args.begin(), c.args.end(),
                  [](const std::string& a) { return a.starts_with("--del"); })) {
    v.blocks = true;
  }
  writesTo(c.path(dest), v, false);
}

void tar(const Call& c, Verdict& v) {
  // tar deletes its sources only with this option, so the checks below do not apply to other
  // calls.
  if (!anyLong(c.args, "--remove-files", 5)) return;
  v.dangerous = true;
  const auto dir = optionValue(c.args, "-c", "--directory");
  const std::string base = dir ? c.path(*dir) : std::string();
  for (const std::string_view a : c.args) {
    if (a.starts_with('-')) continue;
    const std::string target = (dir && !a.starts_with('/') && !a.starts_with('~'))
                                   ? base + "/" + std::string(a)
                                   : c.path(a);
    if (namesRootOrHome(target, true)) v.blocks = true;
  }
}

void source(const Call& c, Verdict& v) {
  const auto ops = operands(c.args);
  // The sourced file runs in the current shell, so it is treated like a shell script: an unknown
  // name, or standard input that is fed, is dangerous.
  if (!ops.empty() &&
      (!c.traits(ops.front()).literal() || (isStdinPath(c.args[ops.front()]) && c.fed()))) {
    v.dangerous = true;
  }
}

// A program named by a pattern or an expansion: judged as each program it could be, for the
// floor. Where the word is nothing but expansions, only programs whose arguments show a
// catastrophe are tried (rm -rf /, chmod -R 000 /, tee /dev/sda ...).
void candidates(const Call& c, Verdict& v);

// Names the check that judge runs for a program. The values from readOptions to disks group
// programs whose arguments are judged by the same function; `other` has no check of its own beyond
// the secrets and init script tests.
enum class Tool {
  other,
  readOptions,
  rm,
  find,
  git,
  mv,
  copies,
  dd,
  sed,
  chmod,
  kill,
  systemctl,
  rsync,
  tar,
  shell,
  source,
  eval,
  interpreter,
  awk,
  network,
  services,  // tools whose own words delete data, stop services or change logins
  disks,
};

Tool toolOf(std::string_view p) {
  // Built on first call and only read afterwards. The keys are views of string literals, which
  // live for the whole run. A program handled in otherTools, disks or network must also be listed
  // here, or caught by the prefix tests below, to be judged at all.
  static const std::unordered_map<std::string_view, Tool> tools = [] {
    std::unordered_map<std::string_view, Tool> m;
    const auto add = [&](Tool tool, std::initializer_list<std::string_view> names) {
      for (const auto name : names) m.emplace(name, tool);
    };
    // Read commands with options that write or run something.
    add(Tool::readOptions,
        {"sort", "less", "man", "rg", "date", "hostname", "tree", "uniq", "history", "file"});
    add(Tool::rm, {"rm"});
    add(Tool::find, {"find"});
    add(Tool::git, {"git"});
    add(Tool::mv, {"mv"});
    add(Tool::copies, {"cp", "install", "ln"});
    add(Tool::dd, {"dd"});
    add(Tool::sed, {"sed"});
    add(Tool::chmod, {"chmod", "chown", "chgrp", "chattr"});
    add(Tool::kill, {"kill"});
    add(Tool::systemctl, {"systemctl", "loginctl"});
    add(Tool::rsync, {"rsync"});
    add(Tool::tar, {"tar"});
    add(Tool::shell,
        {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "yash", "fish", "csh", "tcsh"});
    add(Tool::source, {"source", "."});
    add(Tool::eval, {"eval"});
    add(Tool::awk, {"awk", "gawk", "mawk", "nawk"});
    add(Tool::network, {"nft", "ufw", "ip", "ifdown", "ifconfig", "nmcli"});
    add(Tool::services, {"dropdb",      "dropuser",   "userdel",  "deluser",       "passwd",
                         "chpasswd",    "visudo",     "vipw",     "pkill",         "killall",
                         "killall5",    "skill",      "lvremove", "vgremove",      "service",
                         "redis-cli",   "helm",       "docker",   "podman",        "kubectl",
                         "terraform",   "aws",        "gsutil",   "zfs",           "usermod",
                         "crontab",     "rc-service", "initctl",  "supervisorctl", "sv",
                         "update-rc.d", "chkconfig",  "nc",       "ncat",          "netcat",
                         "socat",       "chsh",       "chage",    "mongosh",       "mongo",
                         "at",          "batch"});
    add(Tool::disks, {"wipefs", "parted",     "shutdown", "reboot", "halt",  "poweroff", "mke2fs",
                      "mkswap", "blkdiscard", "pvremove", "sgdisk", "mdadm", "zpool",    "shred",
                      "tee",    "init",       "telinit",  "unlink", "rmdir", "truncate"});
    return m;
  }();
  if (const auto it = tools.find(p); it != tools.end()) return it->second;
  // These names carry versions or suffixes and cannot be listed in full: python3.12,
  // ip6tables-restore, mkfs.ext4, sfdisk, nc.openbsd.
  if (isInterpreter(p)) return Tool::interpreter;
  if (p.starts_with("iptables") || p.starts_with("ip6tables")) return Tool::network;
  if (p.starts_with("mkfs") || contains(p, "fdisk")) return Tool::disks;
  if (p.starts_with("nc.")) return Tool::services;
  return Tool::other;
}

void judge(const Call& c, Verdict& v) {
  const std::string_view p = c.program;
  const Tool tool = toolOf(p);
  // For these programs an option decides whether they only read. An argument whose text is not
  // settled could become such an option, so it takes the read-only class away as well.
  if (tool == Tool::readOptions || tool == Tool::find || tool == Tool::git) {
    if (writesOrRuns(p, c.args)) v.notRead = true;
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      if (couldBeOption(c.args[k], c.traits(k))) v.notRead = true;
    }
  }
  switch (tool) {
    case Tool::readOptions:
      break;
    case Tool::rm:
      rm(c, v);
      break;
    case Tool::find:
      find(c, v);
      break;
    case Tool::git:
      git(c, v);
      break;
    case Tool::mv:
      mv(c, v);
      break;
    case Tool::copies:
      copies(c, v);
      break;
    case Tool::dd:
      dd(c, v);
      break;
    case Tool::sed:
      sed(c, v);
      break;
    case Tool::chmod:
      chmodLike(c, v);
      break;
    case Tool::kill:
      kill(c, v);
      break;
    case Tool::systemctl:
      systemctl(c, v);
      break;
    case Tool::rsync:
      rsync(c, v);
      break;
    case Tool::tar:
      tar(c, v);
      break;
    case Tool::shell:
      shell(c, v);
      break;
    case Tool::source:
      source(c, v);
      break;
    case Tool::eval:
      // The words of eval are run as shell code. Where one comes from an expansion, that code is
      // not visible.
      for (std::size_t k = 0; k < c.args.size(); ++k) {
        if (!c.traits(k).literal()) v.dangerous = true;
      }
      break;
    case Tool::interpreter:
      interpreter(c, v);
      shell(c, v);  // xargs -I
      break;
    case Tool::awk:
      awk(c, v);
      break;
    case Tool::network:
      network(c, v);
      break;
    case Tool::services:
      otherTools(c, v);
      break;
    case Tool::disks:
      disks(c, v);
      break;
    case Tool::other:
      if (c.command.words[c.invocation.program].starts_with("/etc/init.d/")) otherTools(c, v);
      break;
  }
  // Runs for each tool, since nearly any program can read out a file it is given.
  secrets(c, v);
}

// Turns expansions into "*" to get a pattern of what the word could be. "r$x" gives "r*", "$(echo
// r)m" gives "*m", and "$a$b" gives a single "*", because a star is not added after another.
std::string expansionPattern(std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    if (word[i] != '$' || i + 1 >= word.size()) {
      out += word[i++];
      continue;
    }
    const char next = word[i + 1];
    if (next == '(' || next == '{') {
      const char close = next == '(' ? ')' : '}';
      int open = 0;
      std::size_t j = i + 1;
      for (; j < word.size(); ++j) {
        // Counts nested openings, so that in "$(a $(b))" the first ")" brings the count from 2 to
        // 1 and only the second ends the expansion. One that never closes swallows the rest of the
        // word.
        if (word[j] == next) ++open;
        if (word[j] == close && --open == 0) break;
      }
      i = std::min(j + 1, word.size());
    } else if (isNameChar(next) || std::string_view("@*#?-$!").find(next) != npos) {
      // A digit names a one-character parameter, so "$1m" is "$1" followed by "m" and gives "*m".
      // A letter starts a longer name, which is skipped to its end.
      i += 2;
      while (i < word.size() && isNameChar(word[i]) && !(next >= '0' && next <= '9')) ++i;
    } else {
      out += word[i++];
      continue;
    }
    if (out.empty() || out.back() != '*') out += '*';
  }
  return out;
}

void candidates(const Call& c, Verdict& v) {
  static constexpr std::array<std::string_view, 32> known = {
      "rm",      "find",     "rsync",  "git",        "mv",       "tar",       "dd",       "tee",
      "cp",      "shred",    "chmod",  "chown",      "chgrp",    "chattr",    "kill",     "init",
      "telinit", "shutdown", "reboot", "halt",       "poweroff", "systemctl", "loginctl", "mkfs",
      "mke2fs",  "mkswap",   "wipefs", "blkdiscard", "pvremove", "sgdisk",    "mdadm",    "zpool"};
  // With a bare "$x" each known program would fit. Programs that are catastrophic without
  // arguments, such as reboot, are left out then, or each command named by a variable would be
  // blocked.
  static constexpr std::array<std::string_view, 11> shownByArguments = {
      "rm", "find", "rsync", "mv", "dd", "tee", "cp", "shred", "chmod", "chown", "chattr"};
  const std::string_view word = c.command.words[c.invocation.program];
  const std::string pattern(ShellWords::programName(expansionPattern(word)));
  // Also true for an empty pattern, which says as little about the program as a lone star.
  const bool onlyExpansions =
      std::all_of(pattern.begin(), pattern.end(), [](char ch) { return ch == '*'; });
  for (const auto name : known) {
    if (onlyExpansions ? !oneOf(name, shownByArguments)
                       : ::fnmatch(pattern.c_str(), std::string(name).c_str(), 0) != 0) {
      continue;
    }
    // Each candidate gets its own verdict and only the block is carried over. For "$x -rf /" the
    // try as rm blocks. The danger flag is not copied, since the caller sets it for any program
    // that is not literal.
    Verdict as;
    Call call = c;
    call.program = name;
    judge(call, as);
    v.blocks = v.blocks || as.blocks;
  }
}

// Redirections of any command (reserved words' too): writes to disks, the machine, /etc and
// logins; secrets read; reverse shells.
void redirects(const Command& command, const Line& line, Verdict& v) {
  for (const auto& r : command.redirects) {
    const std::string p = line.resolve(r.target);
    // The target has been resolved against the last cd, so "cd /etc && echo x > hosts" is seen as
    // a write below /etc.
    if (writes(r)) writesTo(p, v);
    if (contains(r.target, "/dev/tcp/") || contains(r.target, "/dev/udp/")) v.dangerous = true;
    if ((r.op == "<" || r.op == "<>") && namesSecret(p, false)) v.dangerous = true;
  }
}

// ---- Shapes: fork bombs ----

// Function bodies searched for calls: at most this many commands in all (bodies can nest).
constexpr std::size_t kMaxBodyCommands = std::size_t{1} << 18;

// `unread` means that the limit on body commands was reached and no answer was found;
// assessReading treats it as dangerous rather than blocked.
enum class Shape { plain, forkBomb, unread };

Shape shape(const Reading& reading) {
  const auto& commands = reading.commands;
  std::vector<Invocation> invs;
  // What each command runs, once.
  const auto programs = [&](const Command& c, auto&& each) {
    ShellWords::invocations(c, invs);
    for (const auto& inv : invs) {
      if (inv.program < inv.end) each(ShellWords::programName(c.words[inv.program]));
    }
  };
  // An endless loop that starts jobs in the background and never leaves: prefix counts, so
  // that nested loops cost no more than the line.
  if (std::any_of(reading.loops.begin(), reading.loops.end(),
                  [](const ShellWords::Loop& l) { return l.forever; })) {
    // Entry k holds how many of the first k commands have the property, so a body from `from` to
    // `to` has background[to] - background[from] of them. If only the second of three commands
    // runs in the background, the counts are 0, 0, 1, 1, and a loop over all three finds 1.
    std::vector<std::size_t> background(commands.size() + 1, 0), leaves(commands.size() + 1, 0);
    for (std::size_t k = 0; k < commands.size(); ++k) {
      bool leave = false;
      programs(commands[k], [&](std::string_view name) {
        leave = leave || name == "break" || name == "exit" || name == "return";
      });
      background[k + 1] = background[k] + (commands[k].background ? 1 : 0);
      leaves[k + 1] = leaves[k] + (leave ? 1 : 0);
    }
    for (const auto& loop : reading.loops) {
      const std::size_t from = std::min(loop.body, commands.size());
      const std::size_t to = std::min(loop.last, commands.size());
      // An endless loop is harmless for this test if nothing in it goes to the background, or if
      // it holds a command that leaves it. The bounds were clamped above, so the indexes stay in
      // range.
      if (loop.forever && from < to && background[to] > background[from] &&
          leaves[to] == leaves[from]) {
        return Shape::forkBomb;
      }
    }
  }
  // A function that calls itself (directly or through another function of the line) twice
  // per call, or once in the background.
  const auto& functions = reading.functions;
  if (functions.empty()) return Shape::plain;
  // For each function, the names it calls and whether each call runs in the background. The views
  // point into the reading.
  std::vector<std::vector<std::pair<std::string_view, bool>>> calls(functions.size());
  std::size_t scanned = 0;
  for (std::size_t f = 0; f < functions.size(); ++f) {
    const auto& fn = functions[f];
    for (std::size_t k = fn.first; k < fn.last && k < commands.size(); ++k) {
      // The count runs across all functions, because nested bodies make the same commands come up
      // again and again.
      if (++scanned > kMaxBodyCommands) return Shape::unread;
      programs(commands[k],
               [&](std::string_view name) { calls[f].emplace_back(name, commands[k].background); });
    }
  }
  // For each name, the functions whose body calls it.
  std::unordered_map<std::string_view, std::vector<std::string_view>> callers;
  for (std::size_t g = 0; g < functions.size(); ++g) {
    std::vector<std::string_view> callees;
    for (const auto& call : calls[g]) callees.push_back(call.first);
    // Each callee is taken once per function here. How often it is called is counted later from
    // `calls`.
    std::sort(callees.begin(), callees.end());
    callees.erase(std::unique(callees.begin(), callees.end()), callees.end());
    for (const auto callee : callees) callers[callee].push_back(functions[g].name);
  }
  for (auto& [callee, back] : callers) {
    // Sorted so that the lookup below can use a binary search. Functions of the same name would
    // otherwise appear twice.
    std::sort(back.begin(), back.end());
    back.erase(std::unique(back.begin(), back.end()), back.end());
  }
  for (std::size_t f = 0; f < functions.size(); ++f) {
    const std::string_view name = functions[f].name;
    const auto it = callers.find(name);
    if (it == callers.end()) continue;
    const auto& back = it->second;  // functions that call this one
    std::size_t count = 0;
    bool background = false;
    // Counts calls to itself and calls to a function that calls it back. In ":(){ :|:& };:" the
    // body calls ":" twice, so count is 2. In "a(){ b; b; }; b(){ a; }" both calls of a lead back
    // to a, with the same result.
    for (const auto& [callee, inBackground] : calls[f]) {
      if (callee != name && !std::binary_search(back.begin(), back.end(), callee)) continue;
      ++count;
      background = background || inBackground;
    }
    // A single call in the foreground is ordinary recursion: each process waits for the next and
    // the number does not multiply.
    if (count >= 2 || (count == 1 && background)) return Shape::forkBomb;
  }
  return Shape::plain;
}

// ---- Parts, for rules ----

std::string joined(std::span<const std::string> words, const Command& c) {
  // Words come first and redirections after them, wherever they stood in the command. Operator and
  // target are joined without a blank, so "> f" and ">f" give the same text for a rule to match.
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  for (const auto& r : c.redirects) {
    if (!out.empty()) out += ' ';
    out += r.op;
    out += r.target;
  }
  return collapse(out);
}

void addPart(const Command& c, std::span<const Invocation> invs, CommandRisk risk,
             std::vector<Part>& parts) {
  // A command that only sets variables still counts as a part.
  const bool runs = std::any_of(invs.begin(), invs.end(), [](const Invocation& inv) {
    return inv.program < inv.end || !inv.assignments.empty();
  });
  if (!runs) return;  // reserved words only
  Part part;
  part.literal = joined(c.words, c);
  part.risk = risk;
  for (const auto& inv : invs) {
    if (inv.program >= inv.end) continue;
    const std::string_view program = c.words[inv.program];
    // The program is the first word and the invocation covers the whole command, so the form would
    // repeat the literal. git is excepted because its leading options are dropped below, and a
    // path because it is cut to the program name.
    if (inv.program == 0 && inv.end == c.words.size() && program != "git" &&
        program.find('/') == npos) {
      continue;  // the same as the literal form
    }
    std::vector<std::string> words;
    // Adds a form for what really runs: "sudo rm x" yields "rm x", and "git -c /srv status" yields
    // "git status", so a rule for the inner command fits both.
    words.emplace_back(ShellWords::programName(c.words[inv.program]));
    auto args = std::span(c.words).subspan(inv.program + 1, inv.end - inv.program - 1);
    if (words.front() == "git") {
      const Git g = gitCommand(args);
      if (g.sub != npos) args = args.subspan(g.sub);
    }
    words.insert(words.end(), args.begin(), args.end());
    std::string form = joined(words, c);
    if (form != part.literal &&
        std::find(part.forms.begin(), part.forms.end(), form) == part.forms.end()) {
      part.forms.push_back(std::move(form));
    }
  }
  parts.push_back(std::move(part));
}

// Goes from cheap to costly: text tables, then shapes, then command by command. The first thing
// that blocks ends the work, so on a block the parts may be missing or incomplete. Otherwise the
// risk only rises, and the line gets that of its worst command.
Assessment assessReading(const Reading& reading, bool withParts, int depth, CommandRisk known) {
  Assessment out;
  for (const auto& text : reading.texts) {
    if (hardBlockFragments().foundIn(text)) {
      out.blocks = true;
      out.risk = CommandRisk::dangerous;
      return out;
    }
    // The table is skipped once the line is dangerous, as it could add nothing; the search for
    // blocking fragments goes on through all the texts.
    if (out.risk != CommandRisk::dangerous && dangerousFragments().foundIn(text)) {
      out.risk = CommandRisk::dangerous;
    }
  }
  // Texts the reading had to leave unread are not trusted.
  if (reading.truncated) out.risk = CommandRisk::dangerous;
  switch (shape(reading)) {
    case Shape::forkBomb:
      out.blocks = true;
      out.risk = CommandRisk::dangerous;
      return out;
    case Shape::unread:
      out.risk = CommandRisk::dangerous;
      break;
    case Shape::plain:
      break;
  }
  Line line;
  std::vector<std::string_view> views;
  std::vector<Invocation> invs;
  if (withParts) out.parts.reserve(reading.commands.size());
  for (std::size_t k = 0; k < reading.commands.size(); ++k) {
    const Command& command = reading.commands[k];
    const auto& words = command.words;
    Verdict v;
    // Whether it only reads matters while nothing else has made the line mutating, and for
    // the rules' parts.
    bool read = false;
    // `known` is the risk the caller has already established. If that or an earlier command makes
    // the line more than read-only, the lookup is saved and `read` stays false. The command then
    // counts as mutating, which is no more than what is already known, so the combined answer does
    // not change.
    if (withParts || std::max(known, out.risk) == CommandRisk::readOnly) {
      views.assign(words.begin(), words.end());
      read = tableReadsWords(views) &&
             std::none_of(command.redirects.begin(), command.redirects.end(), writes);
    }
    ShellWords::invocations(command, invs);
    // Done once per command and outside the loop, so that a command without any program, such as a
    // lone "> file", is checked too.
    redirects(command, line, v);
    for (const auto& invocation : invs) {
      if (stdinFed(command) && startsUnnamedShell(command, invocation)) v.dangerous = true;
      if (invocation.program < invocation.end) {
        const std::string_view program = ShellWords::programName(words[invocation.program]);
        const Call call{reading,
                        k,
                        command,
                        invocation,
                        invs,
                        program,
                        std::span(words).subspan(invocation.program + 1,
                                                 invocation.end - invocation.program - 1),
                        line,
                        depth};
        judge(call, v);
        const bool literal = command.traits(invocation.program).literal();
        // The check under the word's own text has already run; now it is tried under the names
        // that the word could stand for.
        if (!literal) {
          v.dangerous = true;  // the program is named by an expansion or a pattern
          candidates(call, v);
        }
      }
      // Holds for an assignment before a program as well as for one that stands alone, since both
      // can decide what a program starts.
      if (std::any_of(invocation.assignments.begin(), invocation.assignments.end(),
                      [&](std::size_t a) { return namesProgram(words[a]); })) {
        v.notRead = true;
      }
    }
    if (v.blocks) {
      out.blocks = true;
      out.risk = CommandRisk::dangerous;
      return out;
    }
    // The order of the tests is the order of severity. A command that the tables do not know as
    // reading is mutating, even when no check found anything.
    const CommandRisk risk = v.dangerous            ? CommandRisk::dangerous
                             : (!read || v.notRead) ? CommandRisk::mutating
                                                    : CommandRisk::readOnly;
    // Relies on the enum rising from readOnly through mutating to dangerous.
    out.risk = std::max(out.risk, risk);
    if (withParts) addPart(command, invs, risk, out.parts);
    // Must come after the judging: a cd affects the commands behind it, not its own words.
    line.update(command, invs);
  }
  return out;
}

}  // namespace

Assessment assess(const ShellWords::Reading& reading, bool withParts, CommandRisk known) {
  return assessReading(reading, withParts, 0, known);
}

}  // namespace vesk::CommandReading
