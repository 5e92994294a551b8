/*
 * Runs the program at VESK_PATH as a child process and checks its exit status, standard output and
 * standard error against a table of bad command lines, then against a request for help.
 */
#include "support/Support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Wrong arguments: exit 2, what was wrong and the usage of the command meant, on stderr only.
TEST(Cli, WrongArgumentsSayWhatAndShowTheUsage) {
  struct Row {
    std::vector<std::string> args;
    std::string why;
    std::string usage;
  };
  // The first three fail before a subcommand is settled and get the general usage; the others fail
  // inside one and get that subcommand's.
  const Row rows[] = {
      {{}, "vesk: no command given", "Usage: vesk [OPTIONS] SUBCOMMAND"},
      {{"bogus"}, "vesk: no command named \"bogus\"", "Usage: vesk [OPTIONS] SUBCOMMAND"},
      {{"--bogus"},
       "vesk: no option --bogus before the command",
       "Usage: vesk [OPTIONS] SUBCOMMAND"},
      {{"serve", "--bogus"},
       "vesk: The following argument was not expected: --bogus",
       "Usage: vesk serve [OPTIONS]"},
      {{"hosts", "import", "--tier"},
       "vesk: --tier: 1 required",
       "Usage: vesk hosts import [OPTIONS]"},
      {{"log", "-n", "many"}, "vesk: Could not convert: -n = many", "Usage: vesk log [OPTIONS]"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv{VESK_PATH};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const auto result = test::runProcess(argv);
    SCOPED_TRACE(row.why);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, StartsWith(row.why));
    EXPECT_THAT(result.err, HasSubstr(row.usage));
  }
  // Help that was asked for is the opposite case: status 0, with the usage on standard output.
  const auto help = test::runProcess({VESK_PATH, "serve", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: vesk serve [OPTIONS]"));
}

}  // namespace
}  // namespace vesk::app
