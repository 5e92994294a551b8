/*
 * Checks that the wait before the next connect start is the last start plus the spacing minus the
 * time now, never below zero, and zero when nothing has started yet.
 */
#include <vesk/core/ConnectGatePolicy.hpp>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(ConnectGatePolicy, Wait) {
  struct Row {
    double minSpacing;
    std::optional<double> lastStart;
    double now;
    double wait;
  };
  // With spacing 2 and last start 10, time 11.5 gives 12 - 11.5 = 0.5.
  const Row rows[] = {
      {2, std::nullopt, 0, 0}, {2, std::nullopt, 1e9, 0},
      {2, 10, 11.5, 0.5},      {2, 10, 12, 0},
      {2, 10, 100, 0},         {2, 10, 10, 2},
      {2, 10, 9, 3},  // a clock that went back waits longer than the spacing
      {0, 10, 10, 0},          {0, 10, 5, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.minSpacing << " " << row.lastStart.value_or(-1) << " " << row.now);
    EXPECT_EQ(ConnectGatePolicy{row.minSpacing}.wait(row.lastStart, row.now), row.wait);
  }
  EXPECT_EQ(ConnectGatePolicy{2}, ConnectGatePolicy{2});
  EXPECT_NE(ConnectGatePolicy{2}, ConnectGatePolicy{3});
}

}  // namespace
}  // namespace vesk
