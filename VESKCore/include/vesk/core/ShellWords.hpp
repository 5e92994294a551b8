// A shell's own reading of a command line, as far as the command policy needs it: the simple
// commands it runs (nested substitutions, here-documents, the strings handed to `sh -c` and
// `eval`, and the bodies of aliases and functions defined in the line, called with their
// arguments), their words after quote removal with what the shell may still expand in them,
// and which program each one ends up running once assignments and wrappers such as sudo, env
// or nice are set aside.
//
// It reads POSIX shell syntax with the common bash additions ($'...', <(...), &>, <<<).
// Variables are known only where the line assigns them a literal (and $IFS as a blank): a
// second reading of the text with those put in is added. Whatever it cannot place it reads as
// a command boundary, so that more text is taken for commands, never less.

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::ShellWords {

struct Redirect {
  std::string op;      // ">", ">>", ">|", "&>", "&>>", ">&", "<", "<<", "<<-", "<<<", "<&", "<>"
  std::string target;  // the word after it, quotes removed; empty when none followed
  // A here-document's text, with the commands of its substitutions listed on their own and
  // standing as "$()".
  std::string body;
  bool operator==(const Redirect&) const = default;
};

// What the spelling of a word still lets the shell do to it before the program sees it.
struct WordTraits {
  bool quoted = false;             // part of it was quoted or escaped
  bool expands = false;            // it holds a parameter expansion or a substitution
  bool unquotedExpansion = false;  // one outside quotes: split into words and globbed
  bool leadingExpansion = false;   // it starts with one
  bool glob = false;               // an unquoted *, ? or [...], or a brace expansion {a,b}
  bool literal() const { return !expands && !glob; }
  bool operator==(const WordTraits&) const = default;
};

struct Command {
  // Quotes and backslashes removed; leading assignments, wrappers and reserved words kept.
  // A substitution inside a word stands as "$()" (its commands are listed on their own).
  std::vector<std::string> words;
  std::vector<Redirect> redirects;  // file-descriptor numbers dropped
  // How each word was spelled, one byte a word (kept small: a line may hold many commands).
  std::string spelling;
  std::size_t pipeline = 0;  // the commands of one pipeline share it
  bool piped = false;        // standard input is the output of the command before
  bool background = false;   // its pipeline is run with "&"
  // The traits of word `word`; those of a plain word when there is no such byte.
  WordTraits traits(std::size_t word) const;
  // Adds a word spelled so.
  void add(std::string word, const WordTraits& traits);
  // Equal when the shell runs the same words with the same redirections.
  bool operator==(const Command& other) const {
    return words == other.words && redirects == other.redirects;
  }
};

// A function defined in the text: `name() ...` or `function name ...`.
struct Function {
  std::string name;
  std::size_t first = 0;  // its body: commands [first, last)
  std::size_t last = 0;
};

// A while, until or for loop: condition (or word list) [first, body), body [body, last).
struct Loop {
  std::size_t first = 0;
  std::size_t body = 0;
  std::size_t last = 0;
  bool forever = false;  // for ((...; ; ...)): no condition at all
};

struct Reading {
  std::vector<Command> commands;  // each simple command, nested ones before the one holding them
  // Texts with quotes and backslashes removed and blank runs collapsed: the line itself when
  // that removed anything (otherwise it is the line as given), then each string run by
  // `sh -c`, `eval`, `su -c` or `env -S`, fed to a shell, or read through an alias, a
  // function or a variable.
  std::vector<std::string> texts;
  std::vector<Function> functions;
  std::vector<Loop> loops;
  // Offsets in the line where each command after the first begins, at its top level (after
  // ";", "&", "&&", "||", "|" or a line break).
  std::vector<std::size_t> starts;
  // False when an unclosed quote or substitution ends the text. A shell runs the lines before
  // the one it cannot parse, so their commands are kept; nothing from that line on is.
  bool complete = true;
  // True when strings run as commands were left unread: nested deeper, more or longer than
  // the reading's bounds.
  bool truncated = false;
};

// Total; never fails. Case is kept: callers that compare case-insensitively lower first.
Reading read(std::string_view text);

// One way of reading which program a simple command runs. Some wrapper options read two ways
// once letter case is lost (sudo's -H and -h <host>), so a command can yield several; the
// command find runs with -exec is one more.
struct Invocation {
  std::size_t program = 0;               // index into words; `end` when none is run
  std::vector<std::size_t> assignments;  // indexes of the assignments it is run with
  std::size_t end = 0;                   // its arguments are the words (program, end)
  bool stdinArguments = false;           // more arguments arrive on standard input (xargs)
  bool operator==(const Invocation&) const = default;
};

// Leading NAME=value words, reserved words ("!", "{", "if", "then", "do", ...), and the
// wrappers sudo, doas, env, command, builtin, exec, nice, nohup, timeout, time, xargs,
// busybox, stdbuf, setsid, ionice, chrt, taskset, unbuffer, chroot, systemd-run and runuser
// with their options are skipped; a program named by a path counts
// by its last component. A command find runs (-exec ... ; or +) is one more reading. At most
// 16 readings.
std::vector<Invocation> invocations(const Command& command);
// The same into `out` (cleared first), which keeps its storage from one command to the next.
void invocations(const Command& command, std::vector<Invocation>& out);

// The last path component of a program word: "/bin/rm" -> "rm".
std::string_view programName(std::string_view word);

// NAME=value or NAME+=value with a shell variable name (letters of either case).
bool isAssignment(std::string_view word);

// sh, bash, dash, zsh, ksh ...: programs that run shell code.
bool isShell(std::string_view program);

// How a shell run by `invocation` is given its code: the word it runs with -c, or else its
// script operand. Neither when it reads standard input (no operand, -s or "-").
struct ShellCode {
  std::size_t command = std::string::npos;
  std::size_t script = std::string::npos;
};
ShellCode shellCode(const Command& command, const Invocation& invocation);

// The strings `command` runs as shell code: a shell's -c (also where the program is named by
// an expansion), eval, watch, su/runuser/script/flock -c, env -S.
std::vector<std::string> payloads(const Command& command);

}  // namespace vesk::ShellWords
