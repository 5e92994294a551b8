// Shared by the floor, the classifier and the decision: the lower-cased command, the table
// tests on its normalised form, and the stricter reading through ShellWords that can only
// add to them. Private to the library.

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

// Cheap screens on the lower-cased command: without quotes, backslashes or the program
// names the rules look for, the reading cannot add to the tables.
bool floorMayNeedReading(std::string_view lowered);
bool riskMayNeedReading(std::string_view lowered, CommandRisk byTables);

// What rm's arguments (the words after the program) ask for. Forced or not does not matter
// here: without a terminal rm asks nothing.
struct Removal {
  bool recursive = false;
  bool rootOrHome = false;  // an operand names the root or a home directory
};
Removal readRemoval(std::span<const std::string> args);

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

// The rm and find rules of the floor for one program run with `args`.
bool invocationBlocks(std::string_view program, std::span<const std::string> args);

// The floor over a reading of the lower-cased command, beyond the table test of its own
// normalised form.
bool readingBlocks(const ShellWords::Reading& reading);

// The floor and the risk class a reading gives on its own; the caller takes the stricter of
// that risk and the tables'.
struct Assessment {
  bool blocks = false;
  CommandRisk risk = CommandRisk::readOnly;
};
Assessment assess(const ShellWords::Reading& reading);

}  // namespace vesk::CommandReading
