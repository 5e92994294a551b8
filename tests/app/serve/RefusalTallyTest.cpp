#include "serve/RefusalTally.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace vesk::app {
namespace {

using namespace std::chrono_literals;

TEST(RefusalTally, AFloodIsOneReportAPeriodWithItsCounts) {
  asio::io_context io;
  std::vector<RefusalSummary> reports;
  RefusalTally tally(
      io.get_executor(), [&](const RefusalSummary& summary) { reports.push_back(summary); }, 100ms);
  // The first refusal after a quiet while is told at once.
  tally.refused({10, 1000}, "a request without a token");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].line(), "refused 1 connection: a request without a token (1); from pid 10");

  // Then a flood: counted, and told when the period is over.
  for (int i = 0; i < 10'000; ++i) {
    tally.refused({static_cast<pid_t>(20 + i % 7), 1000},
                  i % 4 == 0 ? "a process of another user" : "a request without a token");
  }
  EXPECT_EQ(reports.size(), 1u);
  io.run_for(300ms);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].count, 10'000u);
  EXPECT_EQ(reports[1].first.pid, 20);
  EXPECT_EQ(reports[1].reasonText(),
            "a process of another user (2500), a request without a token (7500)");
  EXPECT_EQ(reports[1].line(),
            "refused 10000 connections: a process of another user (2500), a request without a "
            "token (7500); from pids 20, 21, 22, 23, 24 and maybe others");

  // What is counted when serve stops is told then.
  tally.refused({30, 0}, "no request line in time");
  tally.flush();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].count, 1u);
  tally.flush();
  EXPECT_EQ(reports.size(), 3u) << "nothing new, nothing told";
}

}  // namespace
}  // namespace vesk::app
