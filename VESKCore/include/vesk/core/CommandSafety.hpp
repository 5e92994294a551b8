// The non-overridable floor under the agent command policy, and the normalised form of a
// command that the classifier, the floor and rule patterns all compare against.

#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vesk::CommandSafety {

// Lower case (full Unicode lower-casing; bytes that are not UTF-8 read as U+FFFD), runs of
// blank, tab, line feed and carriage return collapsed into one blank, none at either end.
// Other white space is kept as it is. Total: never fails.
std::string normalize(std::string_view command);

// Fragments of catastrophic commands, lower case, in the order they are tried. Built once,
// safely against concurrent first use; read-only afterwards.
std::span<const std::string> hardBlock();

// True when the normalised command contains any `hardBlock` entry as a plain substring,
// anywhere (no word boundaries, no parsing). Pure, total and thread-safe.
bool isBlockedByTable(std::string_view command);

// The floor: `isBlockedByTable`, and what a shell would run when it reads the command
// (ShellWords): the table entries once quotes and backslashes are removed, a recursive
// removal of the root or a home directory in any spelling (rm -r -f /, rm --recursive ~,
// sudo /bin/rm -rf -- "$HOME" ...), and find over the root with -delete. Everything the
// table blocks stays blocked. Pure, total and thread-safe.
bool isBlocked(std::string_view command);

}  // namespace vesk::CommandSafety
