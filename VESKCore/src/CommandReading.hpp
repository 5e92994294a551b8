// Shared by the floor, the classifier and the decision: the lower-cased command, the table
// tests on its normalised form, and the reading through ShellWords that can only add to them.
// Private to the library.

#pragma once

#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/ShellWords.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::CommandReading {

// normalize(text) == collapse(lowerCase(text)).
std::string lowerCase(std::string_view text);
std::string collapse(std::string_view lowered);

// The hardBlock substring test on an already normalised command.
bool tableBlocks(std::string_view normalized);

// The classifier's read test of one segment, over its words (CommandClassifier::segmentIsRead
// without the splitting).
bool tableReadsWords(std::span<const std::string_view> words);

// The root, or with `homeToo` a home directory, in any spelling: "/", "//", "/.", "/*",
// "/..", "~", "~/", "~user", "$home", "${home}", and any of these followed by "/" or "/*".
bool namesRootOrHome(std::string_view path, bool homeToo);

// Whether `option` (with any "=value") is the long option `name` or an abbreviation of it at
// least `least` characters long, as getopt_long accepts.
bool abbreviates(std::string_view option, std::string_view name, std::size_t least);

// Whether any of a fixed list of fragments occurs in a text: one pass over the text, trying
// at each character only the fragments that begin with it.
class Fragments {
 public:
  explicit Fragments(std::span<const std::string_view> fragments);
  bool foundIn(std::string_view text) const;

 private:
  std::array<std::uint8_t, 256> group_{};  // 1 + index into groups_, 0 for none
  std::vector<std::vector<std::string_view>> groups_;
};

// CommandSafety::hardBlock and CommandClassifier::dangerousSubstrings, built once.
const Fragments& hardBlockFragments();
const Fragments& dangerousFragments();

// One simple command of the line, as rules see it.
struct Part {
  // Its words and redirections, quotes removed, joined by blanks.
  std::string literal;
  // Besides `literal`: the program with its arguments and redirections once assignments and
  // wrappers (and git's own options) are set aside: "env git -C repo push" is "git push".
  std::vector<std::string> forms;
  CommandRisk risk = CommandRisk::readOnly;
};

// The floor and the risk class a reading of the lower-cased command gives on its own; the
// caller takes the stricter of that risk and `known` (the tables'), below which the reading
// need not look. With `withParts`, the simple commands that run something, for rules. Stops
// at the first floor hit.
struct Assessment {
  bool blocks = false;
  CommandRisk risk = CommandRisk::readOnly;
  std::vector<Part> parts;
};
Assessment assess(const ShellWords::Reading& reading, bool withParts = false,
                  CommandRisk known = CommandRisk::readOnly);

}  // namespace vesk::CommandReading
