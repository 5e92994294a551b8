// Durations as written on the command line, and as shown.

#include "common/Duration.hpp"

#include <gtest/gtest.h>

namespace vesk::app {
namespace {

TEST(Duration, ReadAsWritten) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Row rows[] = {
      {"90", 90},
      {"90s", 90},
      {"15m", 900},
      {"2h", 7200},
      {"1h30m", 5400},
      {"1d", 86400},
      {"0", 0},
      {"1m30s", 90},
      {"", {}},
      {"1h30", {}},
      {"m", {}},
      {"-5", {}},
      {"5x", {}},
      {"1.5h", {}},
      {" 5", {}},
      {"99999999h", {}},
      {"100000000", 100000000},
      {"99999999s2s", {}},
  };
  for (const auto& row : rows) {
    const auto got = parseDuration(row.text);
    EXPECT_EQ(got.has_value(), row.seconds.has_value()) << '"' << row.text << '"';
    if (got && row.seconds) {
      EXPECT_EQ(got->count(), *row.seconds) << row.text;
    }
  }
}

TEST(Duration, ShownShort) {
  EXPECT_EQ(shortDuration(0), "0s");
  EXPECT_EQ(shortDuration(44.6), "45s");
  EXPECT_EQ(shortDuration(95), "1m35s");
  EXPECT_EQ(shortDuration(3725), "1h02m");
  EXPECT_EQ(shortDuration(-3), "0s");
}

}  // namespace
}  // namespace vesk::app
