// The agent task timeline of each host, kept as JSON in the state directory, and
// `vesk timeline HOST`, which prints it.
#pragma once

#include <vesk/core/AgentTimeline.hpp>

#include <CLI/CLI.hpp>
#include <expected>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app {

// stateDir()/timelines/<key>.json, the key ("user@host:port") with every byte outside
// [A-Za-z0-9._@-] written as %XX, so any key is one safe file name.
std::filesystem::path timelinePath(std::string_view key);

// The tasks in the file; a missing file is an empty timeline. Fails with a one-line reason
// naming the file when it cannot be read or is not a task list.
std::expected<std::vector<AgentTask>, std::string> loadTimeline(const std::filesystem::path& path);

// Writes `tasks` into the file, keeping the tasks other sessions to the host saved there
// (where an id is in both, `tasks` wins; the newest AgentTimeline::cap stay). Saves take
// turns under a lock beside the file; each replaces it atomically (written beside, synced,
// renamed), mode 0600, its directory made private. A file that does not load is left as it
// is. Fails with a one-line reason.
std::expected<void, std::string> saveTimeline(const std::filesystem::path& path,
                                              std::span<const AgentTask> tasks);

// One line per task, oldest first: local start time, duration ("running" while it runs),
// and the prompt on one line (control characters shown as spaces, cut to fit).
void printTimeline(std::span<const AgentTask> tasks, std::ostream& out);

// `vesk timeline`: prints the timeline of `key`, or says there is none. 0, or 1 with a
// one-line reason on `err`.
int timelineCommand(std::string_view key, std::ostream& out, std::ostream& err);

// Registers `timeline` on `app`; it runs from its final callback and leaves its exit status
// (0 or 1) in `status`, which must outlive `app`.
void addTimelineCommand(CLI::App& app, int& status);

}  // namespace vesk::app
