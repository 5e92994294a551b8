/*
 * Turns agent tasks into JSON and back, and works out the next task list when a prompt starts or
 * finishes. Nothing is stored here: the list functions take a vector by value, change that copy
 * and return it, so a caller must keep the result. Starting a task first closes the last open one,
 * then appends the new task and trims the list from its old end. Decoding reports problems as
 * AgentTaskError values, and describe gives the text for each.
 */
#include <vesk/core/AgentTimeline.hpp>
#include <vesk/core/JSONInteger.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <ostream>

namespace vesk {

// A task that has not finished has no duration. Otherwise the result is in seconds with a
// fraction, so a span of 1500 ms gives 1.5.
std::optional<double> AgentTask::duration() const noexcept {
  if (!finishedAt) return std::nullopt;
  return std::chrono::duration<double>(*finishedAt - startedAt).count();
}

std::string_view describe(AgentTaskError error) {
  switch (error) {
    case AgentTaskError::notObject:
      return "an agent task is not a JSON object";
    case AgentTaskError::missingMember:
      return "an agent task lacks \"id\", \"prompt\" or \"startedAt\"";
    case AgentTaskError::badMember:
      return "an agent task member has the wrong type or value";
  }
  return "invalid agent task";
}

nlohmann::json toJSON(const AgentTask& task) {
  nlohmann::json object = {{"id", task.id.toString()},
                           {"prompt", task.prompt},
                           {"startedAt", PointInTime::toJSON(task.startedAt)}};
  // Optional members are left out when unset. The decoder treats an absent member and a null one
  // alike, so a round trip keeps them empty.
  if (task.finishedAt) object["finishedAt"] = PointInTime::toJSON(*task.finishedAt);
  if (task.scrollAnchor) object["scrollAnchor"] = *task.scrollAnchor;
  return object;
}

std::ostream& operator<<(std::ostream& out, const AgentTask& task) {
  // The replace handler matters because dump() throws on invalid UTF-8 by default; here bad bytes
  // in a prompt become replacement characters.
  return out << toJSON(task).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json toJSON(std::span<const AgentTask> tasks) {
  nlohmann::json array = nlohmann::json::array();
  for (const AgentTask& task : tasks) array.push_back(toJSON(task));
  return array;
}

namespace {

// The member, or nullptr when it is missing or null.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

// Presence is checked before type, so {"id": 5} gives missingMember, not badMember.
std::expected<AgentTask, AgentTaskError> decodeAgentTask(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(AgentTaskError::notObject);
  const auto* id = member(value, "id");
  const auto* prompt = member(value, "prompt");
  const auto* startedAt = member(value, "startedAt");
  if (id == nullptr || prompt == nullptr || startedAt == nullptr) {
    return std::unexpected(AgentTaskError::missingMember);
  }
  AgentTask task;
  // The type test must come first: get_ref throws when the value is not a string.
  const auto parsedID =
      id->is_string() ? UUID::parse(id->get_ref<const std::string&>()) : std::nullopt;
  const auto parsedStart = PointInTime::fromJSON(*startedAt);
  if (!parsedID || !prompt->is_string() || !parsedStart) {
    return std::unexpected(AgentTaskError::badMember);
  }
  task.id = *parsedID;
  task.prompt = prompt->get<std::string>();
  task.startedAt = *parsedStart;
  // An absent finish time leaves the task running. A time that is present but unreadable rejects
  // the task, so that it is not mistaken for a running one.
  if (const auto* finishedAt = member(value, "finishedAt")) {
    task.finishedAt = PointInTime::fromJSON(*finishedAt);
    if (!task.finishedAt) return std::unexpected(AgentTaskError::badMember);
  }
  if (const auto* anchor = member(value, "scrollAnchor")) {
    task.scrollAnchor = detail::jsonInteger(*anchor);
    if (!task.scrollAnchor) return std::unexpected(AgentTaskError::badMember);
  }
  return task;
}

std::expected<std::vector<AgentTask>, AgentTaskError> decodeAgentTasks(
    const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(AgentTaskError::notObject);
  std::vector<AgentTask> tasks;
  tasks.reserve(value.size());
  for (const auto& element : value) {
    auto task = decodeAgentTask(element);
    // One bad element fails the entire list; the tasks decoded before it are dropped.
    if (!task) return std::unexpected(task.error());
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

namespace AgentTimeline {

namespace {

// Only the last open task closes, even if a list read from disk holds an older open one.
void closeOpen(std::vector<AgentTask>& tasks, PointInTime::TimePoint at) {
  const auto open = std::find_if(tasks.rbegin(), tasks.rend(),
                                 [](const AgentTask& task) { return task.isRunning(); });
  if (open == tasks.rend()) return;
  // The finish never precedes the start. With a start of 10:05 and an `at` of 10:03, the task ends
  // at 10:05 and lasts zero seconds.
  open->finishedAt = std::max(open->startedAt, at);
}

}  // namespace

std::vector<AgentTask> start(std::vector<AgentTask> tasks, std::string prompt,
                             PointInTime::TimePoint at, UUID id,
                             std::optional<std::int64_t> scrollAnchor) {
  // This must run before the append, or the search from the end would find the new task and close
  // it at once.
  closeOpen(tasks, at);
  tasks.push_back(AgentTask{id, std::move(prompt), at, std::nullopt, scrollAnchor});
  // The oldest tasks go first: with a cap of 100 and 103 tasks, the first three are erased.
  if (tasks.size() > cap) {
    tasks.erase(tasks.begin(), tasks.begin() + static_cast<std::ptrdiff_t>(tasks.size() - cap));
  }
  return tasks;
}

std::vector<AgentTask> finish(std::vector<AgentTask> tasks, PointInTime::TimePoint at) {
  closeOpen(tasks, at);
  return tasks;
}

}  // namespace AgentTimeline

}  // namespace vesk
