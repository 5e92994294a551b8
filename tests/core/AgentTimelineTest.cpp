/*
 * Checks the functions that keep a list of agent tasks, where each call takes a list and returns
 * the changed one, so a test feeds one result into the next call. The tests go from starting and
 * finishing tasks, through the closing rules and the length cap, to the JSON form and the errors
 * its decoder reports. Times are offsets from one fixed instant, so durations are exact and no
 * clock is read.
 */
#include <vesk/core/AgentTimeline.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using TimePoint = PointInTime::TimePoint;

// Decoded once, before the tests run. The bad-record test writes this same instant as 10:00 at
// +01:00.
const TimePoint kT0 = *PointInTime::decode("2026-12-16T09:00:00Z");

// The number goes into the last of the sixteen bytes, so ids differ for 0 to 255. The cap test
// uses 0 to 200 and stays within that.
UUID idNumber(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  return UUID(bytes);
}

// The prompt follows from the number and the anchor stays empty, so equal arguments give equal
// tasks and whole lists can be compared.
AgentTask task(std::uint8_t n, TimePoint startedAt, std::optional<TimePoint> finishedAt) {
  return {idNumber(n), "task " + std::to_string(n), startedAt, finishedAt, std::nullopt};
}

TEST(AgentTimeline, StartAndFinish) {
  auto tasks = AgentTimeline::start({}, "fix the build", kT0, idNumber(1), 42);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0], (AgentTask{idNumber(1), "fix the build", kT0, std::nullopt, 42}));
  EXPECT_TRUE(tasks[0].isRunning());
  EXPECT_EQ(tasks[0].duration(), std::nullopt);

  // A new start closes the running task at its own start time.
  tasks = AgentTimeline::start(std::move(tasks), "", kT0 + 90s, idNumber(2));
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].finishedAt, kT0 + 90s);
  // Durations are counted in seconds as a floating-point number.
  EXPECT_EQ(tasks[0].duration(), 90.0);
  EXPECT_TRUE(tasks[1].isRunning());
  EXPECT_EQ(tasks[1].scrollAnchor, std::nullopt);

  tasks = AgentTimeline::finish(std::move(tasks), kT0 + 100500ms);
  EXPECT_EQ(tasks[1].finishedAt, kT0 + 100500ms);
  // The second task ran from 90 s to 100.5 s after kT0, which gives 10.5 seconds.
  EXPECT_DOUBLE_EQ(*tasks[1].duration(), 10.5);

  // Nothing runs: finish changes nothing.
  const auto before = tasks;
  EXPECT_EQ(AgentTimeline::finish(tasks, kT0 + 1h), before);
}

TEST(AgentTimeline, ClosingRules) {
  struct Row {
    const char* name;
    std::vector<AgentTask> before;
    TimePoint at;
    std::vector<AgentTask> after;
  };
  // The task that closes is the last open one, not simply the last in the list. In the second row
  // the newer task already ended at 2 s, so the older one closes at 3 s; in the third row both are
  // open and the older one stays open.
  const Row rows[] = {
      {"finish before the start clamps to the start",
       {task(1, kT0, std::nullopt)},
       kT0 - 5s,
       {task(1, kT0, kT0)}},
      {"an older open task from disk is closed when the last is closed",
       {task(1, kT0, std::nullopt), task(2, kT0 + 1s, kT0 + 2s)},
       kT0 + 3s,
       {task(1, kT0, kT0 + 3s), task(2, kT0 + 1s, kT0 + 2s)}},
      {"only the last open task closes",
       {task(1, kT0, std::nullopt), task(2, kT0 + 1s, std::nullopt)},
       kT0 + 3s,
       {task(1, kT0, std::nullopt), task(2, kT0 + 1s, kT0 + 3s)}},
      {"empty list", {}, kT0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AgentTimeline::finish(row.before, row.at), row.after);
  }
  // Ending five seconds before the start must give a duration of zero, not minus five.
  const auto clamped = AgentTimeline::finish({task(1, kT0, std::nullopt)}, kT0 - 5s);
  EXPECT_EQ(clamped[0].duration(), 0.0);
}

TEST(AgentTimeline, KeepsAtMostTwoHundredTasks) {
  std::vector<AgentTask> tasks;
  // One more start than the cap allows, so exactly one task has to go.
  for (int i = 0; i < 201; ++i) {
    tasks = AgentTimeline::start(std::move(tasks), std::to_string(i), kT0 + i * 1s,
                                 idNumber(static_cast<std::uint8_t>(i)));
  }
  ASSERT_EQ(tasks.size(), AgentTimeline::cap);
  // The oldest task, with prompt "0", was dropped from the front, and the order of the rest is
  // kept.
  EXPECT_EQ(tasks.front().prompt, "1");
  EXPECT_EQ(tasks.back().prompt, "200");
  // Each start closes the task before it, so only the newest, "200", is still open.
  EXPECT_EQ(
      std::count_if(tasks.begin(), tasks.end(), [](const AgentTask& t) { return t.isRunning(); }),
      1);
}

TEST(AgentTimeline, JSONRoundTrip) {
  // The first task fills both optional members and the second fills neither. The 123456789 ns use
  // all nine fraction digits, so a coarser time format would fail the comparison.
  const std::vector<AgentTask> tasks = {
      {*UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), "refactor \"auth\" – ünïcode", kT0,
       kT0 + 1500ms, -3},
      {idNumber(7), "", kT0 + 123456789ns, std::nullopt, std::nullopt},
  };
  const nlohmann::json json = toJSON(tasks);
  EXPECT_EQ(
      json[0],
      nlohmann::json::parse(
          R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","prompt":"refactor \"auth\" – ünïcode",)"
          R"("startedAt":"2026-12-16T09:00:00.000000000Z",)"
          R"("finishedAt":"2026-12-16T09:00:01.500000000Z","scrollAnchor":-3})"));
  // A running task without anchor writes neither key.
  EXPECT_FALSE(json[1].contains("finishedAt"));
  EXPECT_FALSE(json[1].contains("scrollAnchor"));
  // Goes through real text, so the escaped quotes and the non-ASCII letters are covered as well as
  // the member values.
  EXPECT_EQ(decodeAgentTasks(nlohmann::json::parse(json.dump())), tasks);
}

TEST(AgentTimeline, DecodeReportsBadRecords) {
  // The three required members without their braces, so that a row can append more. The capital
  // letters in the id are accepted, and 10:00 at +01:00 is kT0.
  const std::string good =
      R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","prompt":"p","startedAt":"2026-12-16T10:00:00+01:00")";
  struct Row {
    std::string text;
    std::optional<AgentTaskError> error;  // absent: decodes
  };
  // For the optional members null counts as absent, and unknown members are ignored. An anchor
  // must be a whole number that fits 64 signed bits: 9223372036854775807 decodes, one more is a
  // badMember. A required member that is absent gives missingMember, one of the wrong type or form
  // gives badMember.
  const Row rows[] = {
      {"{" + good + "}", std::nullopt},
      {"{" + good + R"(,"finishedAt":null,"scrollAnchor":null,"extra":[1]})", std::nullopt},
      {"{" + good + R"(,"scrollAnchor":9223372036854775807})", std::nullopt},
      {"[]", AgentTaskError::notObject},
      {"\"task\"", AgentTaskError::notObject},
      {R"({"prompt":"p","startedAt":"2026-12-16T10:00:00Z"})", AgentTaskError::missingMember},
      {R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","startedAt":"2026-12-16T10:00:00Z"})",
       AgentTaskError::missingMember},
      {R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","prompt":"p"})",
       AgentTaskError::missingMember},
      {R"({"id":"not-a-uuid","prompt":"p","startedAt":"2026-12-16T10:00:00Z"})",
       AgentTaskError::badMember},
      {R"({"id":7,"prompt":"p","startedAt":"2026-12-16T10:00:00Z"})", AgentTaskError::badMember},
      {R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","prompt":1,"startedAt":"2026-12-16T10:00:00Z"})",
       AgentTaskError::badMember},
      {R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","prompt":"p","startedAt":"yesterday"})",
       AgentTaskError::badMember},
      {R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","prompt":"p","startedAt":1765875600})",
       AgentTaskError::badMember},
      {"{" + good + R"(,"finishedAt":"soon"})", AgentTaskError::badMember},
      {"{" + good + R"(,"scrollAnchor":1.5})", AgentTaskError::badMember},
      {"{" + good + R"(,"scrollAnchor":"3"})", AgentTaskError::badMember},
      {"{" + good + R"(,"scrollAnchor":9223372036854775808})", AgentTaskError::badMember},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto decoded = decodeAgentTask(nlohmann::json::parse(row.text));
    if (row.error) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), *row.error);
      EXPECT_FALSE(describe(decoded.error()).empty());
    } else {
      ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
      EXPECT_EQ(decoded->startedAt, kT0);
      EXPECT_TRUE(decoded->isRunning());
    }
  }
  // One bad task fails the list.
  EXPECT_EQ(decodeAgentTasks(nlohmann::json::parse("[{" + good + "},{}]")).error(),
            AgentTaskError::missingMember);
  // An object in place of the list gives the same error as a list element that is no object.
  EXPECT_EQ(decodeAgentTasks(nlohmann::json::object()).error(), AgentTaskError::notObject);
}

}  // namespace
}  // namespace vesk
