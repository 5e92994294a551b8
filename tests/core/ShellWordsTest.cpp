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

}  // namespace
}  // namespace vesk
