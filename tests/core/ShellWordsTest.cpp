// The shell reading of hostile command lines: simple commands, words after quote removal,
// and the program behind wrappers. Quote removal is checked against real bash.

#include "support/Support.hpp"
#include <vesk/core/ShellWords.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {
namespace {

using ShellWords::Command;
using ShellWords::Redirect;

TEST(ShellWords, SplitsAsAShellDoes) {
  struct Row {
    std::string_view text;
    std::vector<Command> commands;
    bool complete = true;
  };
  const Row rows[] = {
      {"", {}},
      {"ls -la", {{{"ls", "-la"}, {}}}},
      {"a=1  'b c'\\ d\t\"e$x\"", {{{"a=1", "b c d", "e$x"}, {}}}},
      {"r''m $'\\x2d\\162f' \"a\\\"b\"", {{{"rm", "-rf", "a\"b"}, {}}}},
      {"ls;pwd&&id||cat|wc &",
       {{{"ls"}, {}}, {{"pwd"}, {}}, {{"id"}, {}}, {{"cat"}, {}}, {{"wc"}, {}}}},
      {"echo a \\\n b # rm -rf /", {{{"echo", "a", "b"}, {}}}},
      {"ls >out 2>&1 <in 3>>log &>/dev/null >&file",
       {{{"ls"},
         {{">", "out"},
          {">&", "1"},
          {"<", "in"},
          {">>", "log"},
          {"&>", "/dev/null"},
          {">&", "file"}}}}},
      {"echo $(id -u) `pwd` <(ls)",
       {{{"id", "-u"}, {}}, {{"pwd"}, {}}, {{"ls"}, {}}, {{"echo", "$()", "$()", "$()"}, {}}}},
      {"echo \"$(echo \")\")\"", {{{"echo", ")"}, {}}, {{"echo", "$()"}, {}}}},
      {"echo ${x:-$(id)}", {{{"id"}, {}}, {{"echo", "${x:-$()}"}, {}}}},
      {"sh -c 'rm -r x'", {{{"sh", "-c", "rm -r x"}, {}}, {{"rm", "-r", "x"}, {}}}},
      {"ls\necho 'x", {{{"ls"}, {}}}, false},
      {"echo \"$(ls", {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto reading = ShellWords::read(row.text);
    EXPECT_EQ(reading.commands, row.commands);
    EXPECT_EQ(reading.complete, row.complete);
  }
  // The unquoted text is kept for the table matches only where quote removal changed it.
  EXPECT_TRUE(ShellWords::read("ls -la | wc").texts.empty());
  EXPECT_EQ(ShellWords::read("r''m  -rf\t\"/\"").texts, (std::vector<std::string>{"rm -rf /"}));
  EXPECT_EQ(ShellWords::read("eval ls").texts, (std::vector<std::string>{"ls"}));
}

TEST(ShellWords, FindsTheProgramBehindWrappers) {
  struct Row {
    std::vector<std::string> words;
    std::vector<std::size_t> programs;  // one per reading
  };
  const Row rows[] = {
      {{"ls"}, {0}},
      {{"A=1", "B=2"}, {2}},
      {{"A=1", "/usr/bin/sudo", "-u", "bob", "B=2", "ls"}, {5}},
      {{"sudo", "--user=bob", "--", "ls"}, {3}},
      {{"sudo", "-h", "x", "ls"}, {2, 3}},  // -H (a flag) or -h HOST: both readings
      {{"env", "-i", "-u", "X", "Y=1", "nice", "-n", "5", "ls"}, {8}},
      {{"timeout", "-k", "5", "10s", "ls"}, {4}},
      {{"xargs", "-0", "-n", "1", "ls"}, {4}},
      {{"!", "time", "-p", "command", "-p", "exec", "-a", "x", "/bin/ls"}, {8}},
      {{"busybox", "rm"}, {1}},
      {{"sudo"}, {1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.words.front());
    std::vector<std::size_t> programs;
    for (const auto& invocation : ShellWords::invocations(Command{row.words, {}})) {
      programs.push_back(invocation.program);
    }
    std::sort(programs.begin(), programs.end());
    EXPECT_EQ(programs, row.programs);
  }
  EXPECT_EQ(ShellWords::programName("/usr/bin/rm"), "rm");
  EXPECT_EQ(ShellWords::programName("/"), "/");
  EXPECT_TRUE(ShellWords::isAssignment("PATH+=x"));
  EXPECT_FALSE(ShellWords::isAssignment("1x=2"));
  EXPECT_FALSE(ShellWords::isAssignment("--opt=1"));
}

// The words bash passes to a program, against ours, for the quoting forms the floor meets.
TEST(ShellWords, RemovesQuotesLikeBash) {
  static const std::string_view lines[] = {
      "r''m -rf /",
      "\"r\"m '-r'\"f\" \\/",
      "$'\\x72\\155' $'-\\x72f' $'\\'q\\''",
      "a\\ b 'c\\d' \"e\\f\\\"g\\$h\" \\\\",
      "x=1 y='2 3' prog --opt=\"v w\"",
      "one \\\n two",
      "$\"dollar\" 'mixed'\"quotes\"plain",
  };
  for (const auto line : lines) {
    SCOPED_TRACE(line);
    // printf gets the same words the line's program would; globbing is off.
    const auto result = test::runProcess(
        {"bash", "-c", "set -f; p() { printf '%s\\n' \"$@\"; }; p " + std::string(line)});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto reading = ShellWords::read(line);
    ASSERT_EQ(reading.commands.size(), 1u);
    std::string ours;
    for (const auto& word : reading.commands[0].words) ours += word + "\n";
    EXPECT_EQ(ours, result.out);
  }
}

// The simple commands as they are joined: pipelines, background jobs, and where each
// top-level command starts.
TEST(ShellWords, PipelinesBackgroundAndStarts) {
  const auto reading = ShellWords::read("a | b & c || d |& e\nf");
  ASSERT_EQ(reading.commands.size(), 6u);
  const auto& c = reading.commands;
  EXPECT_EQ(c[0].pipeline, c[1].pipeline);
  EXPECT_NE(c[1].pipeline, c[2].pipeline);
  EXPECT_NE(c[2].pipeline, c[3].pipeline);  // || ends a pipeline
  EXPECT_EQ(c[3].pipeline, c[4].pipeline);  // |& continues it
  EXPECT_EQ((std::vector<bool>{c[0].piped, c[1].piped, c[2].piped, c[3].piped, c[4].piped}),
            (std::vector<bool>{false, true, false, false, true}));
  EXPECT_TRUE(c[0].background && c[1].background);
  EXPECT_FALSE(c[2].background || c[5].background);
  EXPECT_EQ(reading.starts, (std::vector<std::size_t>{3, 7, 12, 17, 20}));
}

// What the spelling of a word still lets the shell do: expand it, split it, glob it, or turn
// it into an option.
TEST(ShellWords, WordTraitsSayWhatTheShellStillExpands) {
  struct Row {
    std::string_view word;
    bool quoted, expands, unquotedExpansion, leadingExpansion, glob;
  };
  static const Row rows[] = {
      {"plain", false, false, false, false, false},
      {"'$x'", true, false, false, false, false},
      {"\\$x", true, false, false, false, false},
      {"$'\\x72m'", true, false, false, false, false},
      {"$x", false, true, true, true, false},
      {"\"$x\"", true, true, false, true, false},
      {"-${x}o", false, true, true, false, false},
      {"--out$@put", false, true, true, false, false},
      {"a$(b)", false, true, true, false, false},
      {"`b`c", false, true, true, true, false},
      {"/?\?\?/?m", false, false, false, false, true},
      {"'*'", true, false, false, false, false},
      {"[ab]", false, false, false, false, true},
      {"[", false, false, false, false, false},
      {"{rm,-rf}", false, false, false, false, true},
      {"{a}", false, false, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    const auto reading = ShellWords::read("echo " + std::string(row.word));
    ASSERT_GE(reading.commands.size(), 1u);
    const auto& command = reading.commands.back();
    ASSERT_EQ(command.words.size(), 2u);
    EXPECT_EQ(command.traits(1),
              (ShellWords::WordTraits{row.quoted, row.expands, row.unquotedExpansion,
                                      row.leadingExpansion, row.glob}));
  }
}

// A here-document is text, not commands: a quote in it hides nothing after it. Unless its
// delimiter is quoted, its substitutions run.
TEST(ShellWords, HereDocumentsAreTheirBodies) {
  auto reading = ShellWords::read("cat <<EOF > x\nit's $(id -u)\nEOF\nrm -r y");
  EXPECT_TRUE(reading.complete);
  ASSERT_EQ(reading.commands.size(), 3u);
  EXPECT_EQ(reading.commands[0].redirects[0], (ShellWords::Redirect{"<<", "EOF", "it's $()\n"}));
  EXPECT_EQ(reading.commands[1].words, (std::vector<std::string>{"id", "-u"}));
  EXPECT_EQ(reading.commands[2].words, (std::vector<std::string>{"rm", "-r", "y"}));

  reading = ShellWords::read("cat <<'EOF'\n$(id)\nEOF\n");
  ASSERT_EQ(reading.commands.size(), 1u);
  EXPECT_EQ(reading.commands[0].redirects[0].body, "$(id)\n");

  reading = ShellWords::read("cat <<-E <<F\n\tone\n\tE\ntwo\nF\nls");
  ASSERT_EQ(reading.commands.size(), 2u);
  EXPECT_EQ(reading.commands[0].redirects[0].body, "one\n");
  EXPECT_EQ(reading.commands[0].redirects[1].body, "two\n");
}

TEST(ShellWords, FunctionsAndLoopsAreFound) {
  struct Row {
    std::string_view text;
    std::vector<std::string> functions;
    std::vector<bool> loopsForever;
  };
  const Row rows[] = {
      {"f() { a; b; }; f", {"f"}, {}},
      {"function g { a; }", {"g"}, {}},
      {"function h() ( a )", {"h"}, {}},
      {":(){ :|:& };:", {":"}, {}},
      {"x=(a b) y; echo ()", {}, {}},
      {"while true; do a & done", {}, {true}},
      {"until false; do a; done; while :; do b; done", {}, {true, true}},
      {"for ((i=0;;i++)); do a; done; for ((;i<3;)); do b; done", {}, {true, false}},
      {"while read l; do a; done; for f in *; do b; done", {}, {false, false}},
      {"'while' true; do a; done", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto reading = ShellWords::read(row.text);
    std::vector<std::string> functions;
    for (const auto& f : reading.functions) functions.push_back(f.name);
    EXPECT_EQ(functions, row.functions);
    std::vector<bool> forever;
    for (const auto& loop : reading.loops) forever.push_back(loop.forever);
    EXPECT_EQ(forever, row.loopsForever);
  }
  // The body of f holds a and b.
  const auto reading = ShellWords::read("f() { a; b; }; f");
  ASSERT_EQ(reading.functions.size(), 1u);
  const auto& body = reading.functions[0];
  EXPECT_EQ(body.last - body.first, 2u);
  EXPECT_EQ(reading.commands[body.first].words, (std::vector<std::string>{"{", "a"}));
}

// What bash would run for lines that hide their program: our reading holds each simple
// command bash tries to run (a stand-in PATH finds nothing, so bash reports every one).
TEST(ShellWords, ReadsThroughWhatTheLineDefinesAsBashRunsIt) {
  static const std::string_view lines[] = {
      "x=r; ${x}m -rf /tmp/nothing",
      "rm${IFS}-rf${IFS}/tmp/nothing",
      "$(echo rm) -r /tmp/nothing",
      "f() { rm -r \"$@\"; }; f -f /tmp/nothing",
      "g() { sh -c \"$1\"; }; g 'rm -r /tmp/nothing'",
      "shopt -s expand_aliases\nalias r='rm -r'\nr /tmp/nothing",
      "printf 'rm -r %s' /tmp/nothing | bash",
      "bash <<< 'rm -r /tmp/nothing'",
      "bash <<EOF\nrm -r /tmp/nothing\nEOF",
      "true <<EOF\nit's\nEOF\nrm -r /tmp/nothing",
      "d=/tmp; for t in nothing; do rm -r $d/$t; done",
      // "<<" in arithmetic is a shift: no here-document swallows the next line.
      ": $((1<<2))\nrm -r /tmp/nothing",
      "i=1; ((i<<=1))\nrm -r /tmp/nothing",
      ": $[1<<2]\nrm -r /tmp/nothing",
      "IFS=,; x=rm,-r,/tmp/nothing; $x",
      "set -- rm -r /tmp/nothing; \"$@\"",
      "sh -c '\"$@\"' _ rm -r /tmp/nothing",
  };
  for (const auto line : lines) {
    SCOPED_TRACE(line);
    const auto result = test::runProcess(
        {"bash", "--norc", "-c",
         "PATH=/nonexistent; command_not_found_handle() { printf '%s\\n' \"$*\"; return 0; }; "
         "export -f command_not_found_handle; set -f\n" +
             std::string(line)});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_FALSE(result.out.empty());
    const auto reading = ShellWords::read(line);
    std::vector<std::string> ours;  // each program with its arguments
    for (const auto& command : reading.commands) {
      for (const auto& run : ShellWords::invocations(command)) {
        std::string joined;
        for (std::size_t k = run.program; k < run.end; ++k) {
          joined += (joined.empty() ? "" : " ") + command.words[k];
        }
        ours.push_back(joined);
      }
    }
    std::size_t from = 0;
    for (std::size_t end; (end = result.out.find('\n', from)) != std::string::npos;
         from = end + 1) {
      const std::string ran = result.out.substr(from, end - from);
      EXPECT_NE(std::find(ours.begin(), ours.end(), ran), ours.end()) << ran;
    }
  }
}

// find runs the command after -exec; xargs gives its program more arguments.
TEST(ShellWords, FindAndXargsRunCommands) {
  const ShellWords::Command find{{"find", "/", "-exec", "sudo", "rm", "{}", ";", "-print"}, {}};
  const auto invocations = ShellWords::invocations(find);
  ASSERT_EQ(invocations.size(), 2u);
  EXPECT_EQ(invocations[1].program, 4u);
  EXPECT_EQ(invocations[1].end, 6u);
  const auto xargs = ShellWords::invocations({{"xargs", "-0", "rm", "-f"}, {}});
  ASSERT_EQ(xargs.size(), 1u);
  EXPECT_TRUE(xargs[0].stdinArguments);
  EXPECT_EQ(xargs[0].program, 2u);
}

// Texts nested deeper or more numerous than the reading's bounds are left unread, and the
// reading says so.
TEST(ShellWords, ReadsWithinBoundsAndSaysWhatItLeftUnread) {
  EXPECT_FALSE(ShellWords::read("sh -c \"sh -c 'sh -c ls'\"").truncated);
  EXPECT_TRUE(ShellWords::read("sh -c \"sh -c 'sh -c \\\"sh -c ls\\\"'\"").truncated);
  EXPECT_TRUE(ShellWords::read("f() { f; }; f").truncated);  // recursion is not followed
  std::string many = "f() { echo $1; };";
  for (int i = 0; i < 100; ++i) many += " f " + std::to_string(i) + ";";
  EXPECT_TRUE(ShellWords::read(many).truncated);
  EXPECT_FALSE(ShellWords::read("f() { echo $1; }; f a; f b").truncated);
}

}  // namespace
}  // namespace vesk
