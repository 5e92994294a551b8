/*
 * Checks the conversion between 64-bit nanosecond time points and RFC 3339 text, in both
 * directions. Tables fix the exact output, the other forms that are read and the forms that are
 * refused. Seeded random points then test the round trip and compare the calendar with Python's,
 * which needs python3 on the path. The last test covers the JSON string built on the same text.
 */
#include "support/Support.hpp"
#include <vesk/core/PointInTime.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <random>

namespace vesk {
namespace {

using PointInTime::TimePoint;
using std::chrono::nanoseconds;

TimePoint at(std::int64_t ns) { return TimePoint{nanoseconds{ns}}; }

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(PointInTime, TicksAreNanoseconds) {
  // The exact round trip below relies on it; a coarser clock would need fewer digits.
  static_assert(std::is_same_v<TimePoint::duration, nanoseconds>);
}

TEST(PointInTime, EncodesUTCWithNineDigits) {
  // Each row is checked both ways. The fraction counts forward from the earlier second, so -1 is
  // 23:59:59 of the day before the epoch plus 999999999 ns.
  static const struct {
    std::int64_t ns;
    const char* text;
  } rows[] = {
      {0, "1970-01-01T00:00:00.000000000Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {1'797'411'217'123'456'789, "2026-12-16T08:53:37.123456789Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00.000000000Z"},
      {kMax, "2262-04-11T23:47:16.854775807Z"},
      {kMin, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(PointInTime::encode(at(row.ns)), row.text);
    EXPECT_EQ(PointInTime::decode(row.text), at(row.ns));
  }
}

TEST(PointInTime, ReadsOtherRFC3339Forms) {
  constexpr std::int64_t base = 1'797'411'217'000'000'000;  // 2026-12-16T08:53:37Z
  // The offset is subtracted to reach UTC: 10:53:37+02:00 is 08:53:37Z. Short fractions fill up on
  // the right, so ".5" is 500'000'000 ns. In the -08:53 row the sum is 08:52:59.999999999 on the
  // next day, which is base less 38 s plus 999'999'999 ns.
  static const struct {
    const char* text;
    std::int64_t ns;
  } rows[] = {
      {"2026-12-16T08:53:37Z", base},
      {"2026-12-16T08:53:37.5Z", base + 500'000'000},
      {"2026-12-16T08:53:37.000001Z", base + 1'000},
      {"2026-12-16t08:53:37z", base},
      {"2026-12-16T10:53:37+02:00", base},
      {"2026-12-16T03:23:37.25-05:30", base + 250'000'000},
      {"2026-12-16T08:53:37-00:00", base},
      {"2026-12-17T08:52:37+23:59", base},
      {"2026-12-15T23:59:59.999999999-08:53", base + 1'000'000'000 - 1 - 38'000'000'000},
      // An offset may carry a point that is in range only in UTC.
      {"2262-04-12T00:47:16.854775807+01:00", kMax},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(PointInTime::decode(row.text), at(row.ns));
  }
}

TEST(PointInTime, RejectsEverythingElse) {
  // Refusal is nullopt, also for well-formed dates outside the 64-bit range, which must not wrap
  // round. 1900 divides by 100 but not by 400, so it has no 29 February.
  static const char* const rows[] = {
      "",
      "2026-12-16",
      "2026-12-16T08:53:37",    // no zone
      "2026-12-16 08:53:37Z",   // blank instead of T
      " 2026-12-16T08:53:37Z",  // white space around
      "2026-12-16T08:53:37Z ",
      "2026-12-16T08:53:37Z\n",
      "2026-12-16T08:53:37.Z",            // dot without digits
      "2026-12-16T08:53:37.1234567891Z",  // ten digits
      "2026-12-16T08:53:37,5Z",
      "2026-12-16T08:53Z",
      "2026-12-16T8:53:37Z",
      "26-12-16T08:53:37Z",
      "+2026-12-16T08:53:37Z",
      "2026-13-16T08:53:37Z",
      "2026-00-16T08:53:37Z",
      "2026-12-00T08:53:37Z",
      "2026-02-29T08:53:37Z",  // not a leap year
      "1900-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-16T24:00:00Z",
      "2026-12-16T08:60:00Z",
      "2016-12-31T23:59:60Z",  // a leap second has no place on this clock
      "2026-12-16T08:53:37+24:00",
      "2026-12-16T08:53:37+02:60",
      "2026-12-16T08:53:37+0200",
      "2026-12-16T08:53:37+02",
      "2026-12-16T08:53:37UTC",
      "2026-12-16T08:53:37.5ZZ",
      "２０２６-12-16T08:53:37Z",        // digits outside ASCII
      "2262-04-11T23:47:16.854775808Z",  // one past the clock's range
      "1677-09-21T00:12:43.145224191Z",
      "9999-12-31T23:59:59Z",
      "0000-01-01T00:00:00Z",
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(PointInTime::decode(text), std::nullopt);
  }
}

TEST(PointInTime, EveryPointRoundTrips) {
  // A fixed seed, so that a failing point comes back on the next run.
  std::mt19937_64 random(20261216);
  std::uniform_int_distribution<std::int64_t> any(kMin, kMax);
  // Within 100 seconds of the epoch, where the sign changes; draws over the full range would
  // hardly ever land there.
  std::uniform_int_distribution<std::int64_t> near(-100'000'000'000, 100'000'000'000);
  for (int i = 0; i < 20000; ++i) {
    const auto point = at(i % 2 == 0 ? any(random) : near(random));
    const auto text = PointInTime::encode(point);
    ASSERT_EQ(PointInTime::decode(text), point) << text;
    // 19 characters of date and time, the dot, nine digits and Z.
    ASSERT_EQ(text.size(), 30u) << text;
  }
}

// Python's calendar, a separate implementation, names the same UTC second for each point.
TEST(PointInTime, CalendarAgreesWithPython) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> any(kMin, kMax);
  std::vector<TimePoint> points{at(kMin), at(kMax), at(0), at(-1)};
  for (int i = 0; i < 2000; ++i) points.push_back(at(any(random)));
  std::string input;
  std::string expected;
  for (const auto point : points) {
    const auto ns = point.time_since_epoch().count();
    // Division truncates toward zero, so a negative count with a remainder needs one second less:
    // -1 ns gives 0 - 1 = -1, which is 23:59:59 in 1969.
    const auto seconds = ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0);
    input += std::to_string(seconds) + "\n";
    // The first 19 characters end at the seconds; the fraction is left out because Python was sent
    // whole seconds.
    expected += PointInTime::encode(point).substr(0, 19) + "\n";
  }
  const auto python = test::runProcess({"python3", "-c",
                                        "import sys, datetime\n"
                                        "epoch = datetime.datetime(1970, 1, 1)\n"
                                        "for line in sys.stdin:\n"
                                        "    t = epoch + datetime.timedelta(seconds=int(line))\n"
                                        "    print(t.strftime('%Y-%m-%dT%H:%M:%S'))\n"},
                                       input);
  ASSERT_EQ(python.status, 0) << python.err;
  // One process handles all points, and its lines come back in input order, so the two texts
  // compare as a whole.
  EXPECT_EQ(python.out, expected);
}

TEST(PointInTime, JSONStringForm) {
  const auto point = at(1'797'411'217'123'456'789);
  const nlohmann::json value = PointInTime::toJSON(point);
  EXPECT_EQ(value, "2026-12-16T08:53:37.123456789Z");
  EXPECT_EQ(PointInTime::fromJSON(nlohmann::json::parse(value.dump())), point);
  // Null, a number, an array and a string that is no date give nullopt rather than an exception.
  for (const auto& bad : {nlohmann::json(), nlohmann::json(1797411217), nlohmann::json::array(),
                          nlohmann::json("yesterday")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(PointInTime::fromJSON(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace vesk
