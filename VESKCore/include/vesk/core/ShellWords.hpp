// A shell's own reading of a command line, as far as the command policy needs it: the simple
// commands it runs (nested substitutions and the strings handed to `sh -c` and `eval`
// included), their words after quote removal, and which program each one ends up running
// once assignments and wrappers such as sudo, env or nice are set aside.
//
// It reads POSIX shell syntax with the common bash additions ($'...', <(...), &>), but knows
// nothing of aliases, functions or variables: a word holding an expansion stays as written.
// Whatever it cannot place it reads as a command boundary, so that more text is taken for
// commands, never less.

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::ShellWords {

struct Redirect {
  std::string op;      // ">", ">>", ">|", "&>", "&>>", ">&", "<", "<<", "<<-", "<<<", "<&", "<>"
  std::string target;  // the word after it, quotes removed; empty when none followed
  bool operator==(const Redirect&) const = default;
};

struct Command {
  // Quotes and backslashes removed; leading assignments, wrappers and reserved words kept.
  // A substitution inside a word stands as "$()" (its commands are listed on their own).
  std::vector<std::string> words;
  std::vector<Redirect> redirects;  // file-descriptor numbers dropped
  bool operator==(const Command&) const = default;
};

struct Reading {
  std::vector<Command> commands;  // each simple command, nested ones before the one holding them
  // Texts with quotes and backslashes removed and blank runs collapsed: the line itself when
  // that removed anything (otherwise it is the line as given), then each string run by
  // `sh -c`, `eval`, `su -c` or `env -S`.
  std::vector<std::string> texts;
  // False when an unclosed quote or substitution ends the text. A shell runs the lines before
  // the one it cannot parse, so their commands are kept; nothing from that line on is.
  bool complete = true;
};

// Total; never fails. Case is kept: callers that compare case-insensitively lower first.
Reading read(std::string_view text);

// One way of reading which program a simple command runs. Some wrapper options read two ways
// once letter case is lost (sudo's -H and -h <host>), so a command can yield several.
struct Invocation {
  std::size_t program = 0;               // index into words; words.size() when none is run
  std::vector<std::size_t> assignments;  // indexes of the assignments it is run with
  bool operator==(const Invocation&) const = default;
};

// Leading NAME=value words, reserved words ("!", "{", "if", "then", "do", ...), and the
// wrappers sudo, doas, env, command, exec, nice, nohup, timeout, time, xargs, busybox, stdbuf
// and setsid with their options are skipped; a program named by a path counts by its last
// component. At most 16 readings.
std::vector<Invocation> invocations(const Command& command);
// The same into `out` (cleared first), which keeps its storage from one command to the next.
void invocations(const Command& command, std::vector<Invocation>& out);

// The last path component of a program word: "/bin/rm" -> "rm".
std::string_view programName(std::string_view word);

// NAME=value or NAME+=value with a shell variable name (letters of either case).
bool isAssignment(std::string_view word);

}  // namespace vesk::ShellWords
