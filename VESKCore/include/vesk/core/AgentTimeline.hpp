#pragma once

// A tab's agent timeline: one task per agent turn, from the prompt that started it to the
// moment it finished, with its JSON form for keeping the history on disk.

#include <vesk/core/PointInTime.hpp>
#include <vesk/core/UUID.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct AgentTask {
  UUID id;
  std::string prompt;  // may be empty
  PointInTime::TimePoint startedAt;
  std::optional<PointInTime::TimePoint> finishedAt;  // absent while the turn runs
  std::optional<std::int64_t> scrollAnchor;  // a scrollback position, as the application counts

  bool isRunning() const noexcept { return !finishedAt.has_value(); }
  // Seconds from start to finish; absent while running.
  std::optional<double> duration() const noexcept;

  bool operator==(const AgentTask&) const = default;
};

// Its JSON text, for messages.
std::ostream& operator<<(std::ostream& out, const AgentTask& task);

enum class AgentTaskError {
  notObject,      // a task is not a JSON object (or, for a list, not an array)
  missingMember,  // "id", "prompt" or "startedAt" is missing
  badMember,      // a member has the wrong type or an unreadable UUID, time or number
};

std::string_view describe(AgentTaskError error);

// {"id", "prompt", "startedAt", "finishedAt"?, "scrollAnchor"?}: the UUID in canonical text,
// times as PointInTime strings; absent optionals are left out. The prompt is written as it
// is, so it must be UTF-8 for the JSON writer.
nlohmann::json toJSON(const AgentTask& task);
nlohmann::json toJSON(std::span<const AgentTask> tasks);
// Never throws. Unknown members are ignored; a null optional member counts as absent. A
// list fails whole when any of its tasks fails.
std::expected<AgentTask, AgentTaskError> decodeAgentTask(const nlohmann::json& value);
std::expected<std::vector<AgentTask>, AgentTaskError> decodeAgentTasks(const nlohmann::json& value);

// Pure rules for changing a timeline, which is ordered by start, oldest first.
namespace AgentTimeline {

// The most tasks a timeline keeps; the oldest go first.
inline constexpr std::size_t cap = 200;

// Closes the running task (the last one without `finishedAt`) at `at`, then appends a
// running task and drops the oldest tasks beyond `cap`.
std::vector<AgentTask> start(std::vector<AgentTask> tasks, std::string prompt,
                             PointInTime::TimePoint at, UUID id,
                             std::optional<std::int64_t> scrollAnchor = std::nullopt);

// Closes the last task without `finishedAt` at `at`, or at its start when `at` is earlier;
// only that one task changes. Without a running task the list comes back unchanged.
std::vector<AgentTask> finish(std::vector<AgentTask> tasks, PointInTime::TimePoint at);

}  // namespace AgentTimeline

}  // namespace vesk
