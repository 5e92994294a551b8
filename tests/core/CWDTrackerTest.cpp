#include <vesk/core/CWDTracker.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk {
namespace {

struct Step {
  std::string payload;
  // Set only when the directory changed, while current is the state that holds after the step
  // either way.
  std::optional<std::string> returned;
  std::optional<std::string> current;
  std::optional<std::string> host;
};

void play(CWDTracker& tracker, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    SCOPED_TRACE(step.payload);
    EXPECT_EQ(tracker.consume(step.payload), step.returned);
    EXPECT_EQ(tracker.current(), step.current);
    EXPECT_EQ(tracker.host(), step.host);
    // Integration counts as present exactly when a directory is known.
    EXPECT_EQ(tracker.hasShellIntegration(), step.current.has_value());
  }
}

TEST(CWDTracker, StartsWithoutIntegration) {
  const CWDTracker tracker;
  EXPECT_FALSE(tracker.current());
  EXPECT_FALSE(tracker.host());
  EXPECT_FALSE(tracker.hasShellIntegration());
}

TEST(CWDTracker, ReportsChangesOnly) {
  CWDTracker tracker;
  play(tracker, {
                    // Other payloads before the first report leave it without integration.
                    {"8;;https://example.com", std::nullopt, std::nullopt, std::nullopt},
                    {"7;file://box", std::nullopt, std::nullopt, std::nullopt},
                    {"7;file://box/a", "/a", "/a", "box"},
                    {"7;file://box/a", std::nullopt, "/a", "box"},
                    {"7;file://box/b", "/b", "/b", "box"},
                    // Same directory on another host: no change, but the host follows.
                    {"7;file://other/b", std::nullopt, "/b", "other"},
                    {"7;file:///b", std::nullopt, "/b", ""},
                    // Invalid reports (a broken escape, a NUL) change nothing.
                    {"7;file://box/c%zz", std::nullopt, "/b", ""},
                    {"7;file://box/c%00", std::nullopt, "/b", ""},
                    {"7;file://box/c%20d", "/c d", "/c d", "box"},
                });
}

TEST(CWDTracker, ResetStartsOver) {
  CWDTracker tracker;
  ASSERT_EQ(tracker.consume("7;file://box/a"), "/a");
  tracker.reset();
  EXPECT_FALSE(tracker.hasShellIntegration());
  EXPECT_FALSE(tracker.current());
  EXPECT_FALSE(tracker.host());
  // The same directory counts as a change again; without the reset this step would return nullopt.
  play(tracker, {{"7;file://box/a", "/a", "/a", "box"}});
}

}  // namespace
}  // namespace vesk
