// The agent task timeline of a host: saved, merged with other sessions', loaded and printed.

#include "app/connect/ConnectTestSupport.hpp"
#include "connect/Timeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_connect::StateHome;

TEST(TimelineTest, SavedLoadedAndPrinted) {
  StateHome state;
  const auto path = timelinePath("me@h/../x:22");
  EXPECT_EQ(path.parent_path(), state.dir.path() / "vesk" / "timelines");
  EXPECT_EQ(path.filename(), "me@h%2F..%2Fx%3A22.json");
  EXPECT_EQ(timelinePath("..").filename(), "%2E...json");
  EXPECT_EQ(loadTimeline(path)->size(), 0u);

  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto tasks = AgentTimeline::start({}, "fix\nthe bug", t0, *UUID::random());
  tasks = AgentTimeline::finish(std::move(tasks), t0 + 95s);
  tasks = AgentTimeline::start(std::move(tasks), "", t0 + 100s, *UUID::random());
  ASSERT_TRUE(saveTimeline(path, tasks));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*loadTimeline(path), tasks);

  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(timelineCommand("me@h/../x:22", out, err), 0);
  const std::string printed = out.str();
  EXPECT_NE(printed.find("1m35s"), std::string::npos) << printed;
  EXPECT_NE(printed.find("fix\\nthe bug"), std::string::npos) << printed;
  EXPECT_NE(printed.find("running"), std::string::npos) << printed;

  // A second session to the host, started before the first saved: both keep their tasks,
  // and the first one's finish reaches the file.
  const auto other = AgentTimeline::start({}, "other", t0 + 50s, *UUID::random());
  ASSERT_TRUE(saveTimeline(path, other));
  auto finished = AgentTimeline::finish(tasks, t0 + 130s);
  ASSERT_TRUE(saveTimeline(path, finished));
  EXPECT_EQ(*loadTimeline(path), (std::vector<AgentTask>{finished[0], other[0], finished[1]}));
  // Never more than the cap, the oldest going first.
  std::vector<AgentTask> many;
  for (int i = 0; i < int(AgentTimeline::cap); ++i) {
    many =
        AgentTimeline::start(std::move(many), "", t0 + std::chrono::hours(1 + i), *UUID::random());
  }
  ASSERT_TRUE(saveTimeline(path, many));
  EXPECT_EQ(*loadTimeline(path), many);

  test::writeFile(path, "{\"not\": \"a list\"}");
  EXPECT_FALSE(saveTimeline(path, tasks));  // left for the person to look at
  EXPECT_EQ(test::readFile(path), "{\"not\": \"a list\"}");
  EXPECT_EQ(timelineCommand("me@h/../x:22", out, err), 1);
  EXPECT_NE(err.str().find(path.string()), std::string::npos);
}

}  // namespace
}  // namespace vesk::app
