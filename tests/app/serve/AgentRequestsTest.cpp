/*
 * Runs a table of user names through loginNameProblem, which returns nothing for a plain login
 * name and otherwise a one-line message.
 */
#include "serve/AgentRequests.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::app {
namespace {

// The user an agent names reaches ssh (and ssh_config's %r, which Match exec hands to a
// shell) only as a plain login name.
TEST(AgentRequests, OnlyAPlainLoginNameIsAUser) {
  struct Row {
    std::string user;
    bool plain;
  };
  // The limit of 32 characters includes a closing $: 31 letters and $ pass, 32 letters and $ make
  // 33 and fail. The $ may stand only at the end, after something else. The last row gives its
  // length, 5, because without it the string would stop at the NUL and become "ro", a plain name.
  const Row rows[] = {
      {"deploy", true},
      {"_apt", true},
      {"www-data", true},
      {"a.b_c-9", true},
      {"machine$", true},
      {std::string(32, 'a'), true},
      {std::string(31, 'a') + "$", true},
      {std::string(33, 'a'), false},
      {std::string(32, 'a') + "$", false},
      {"", false},
      {"$", false},
      {"Root", false},
      {"9user", false},
      {"-oProxyCommand=x", false},
      {".hidden", false},
      {"a b", false},
      {"a$b", false},
      {"a$$", false},
      {"$(id)", false},
      {"a*", false},
      {"a?", false},
      {"~root", false},
      {"a;b", false},
      {"a\nb", false},
      {"\xC3\xA9t\xC3\xA9", false},
      {std::string("ro\0ot", 5), false},
  };
  for (const auto& row : rows) {
    const auto problem = loginNameProblem(row.user);
    EXPECT_EQ(!problem.has_value(), row.plain) << testing::PrintToString(row.user);
    if (problem) {
      EXPECT_TRUE(problem->starts_with("The user \"")) << *problem;
      EXPECT_TRUE(problem->ends_with("so nothing was run.")) << *problem;
      EXPECT_EQ(problem->find('\n'), std::string::npos) << "one line";
    }
  }
}

}  // namespace
}  // namespace vesk::app
