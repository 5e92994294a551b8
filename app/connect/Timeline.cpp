// The agent tasks of a host, kept across sessions.

#include "connect/Timeline.hpp"

#include "common/Duration.hpp"
#include "common/Files.hpp"
#include "common/Paths.hpp"
#include "common/VisibleText.hpp"
#include "connect/ConnectAwareness.hpp"
#include "connect/ConnectTarget.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace vesk::app {

namespace fs = std::filesystem;

// Keeps the agent tasks of each host in one JSON file named after the host's key, so sessions with
// the same key share it. A save takes a lock, reads the file, merges the given tasks in and
// replaces the file, so one session's save keeps what another wrote. The timeline command resolves
// HOST to such a key, loads the file without the lock and prints it as a table.
fs::path timelinePath(std::string_view key) {
  std::string name;
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '.' || c == '_' || c == '@' || c == '-') {
      name.push_back(ch);
    } else {
      char hex[4];
      // "me@box:22" becomes "me@box%3A22". A '%' or '/' in the key is escaped too, so the name
      // stays a single path component and different keys do not meet in one name.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      name += hex;
    }
  }
  // A key of dots alone would name a directory.
  if (name.find_first_not_of('.') == std::string::npos) name = "%2E" + name;
  return stateDir() / "timelines" / (name + ".json");
}

std::expected<std::vector<AgentTask>, std::string> loadTimeline(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // No file yet means no tasks, which lets the first save go through the same load.
    if (errno == ENOENT) return std::vector<AgentTask>{};
    return std::unexpected(path.string() + ": " + std::strerror(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON comes back as a discarded value, checked next.
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded()) return std::unexpected(path.string() + ": not JSON");
  auto tasks = decodeAgentTasks(json);
  if (!tasks) return std::unexpected(path.string() + ": " + std::string(describe(tasks.error())));
  return std::move(*tasks);
}

namespace {

// Another session's tasks in the file stay; ours win where the ids meet (they carry the
// finish). Oldest first, the newest `cap` kept.
std::vector<AgentTask> merged(std::vector<AgentTask> onDisk, std::span<const AgentTask> ours) {
  std::erase_if(onDisk, [&](const AgentTask& t) {
    return std::any_of(ours.begin(), ours.end(), [&](const AgentTask& o) { return o.id == t.id; });
  });
  const auto byStart = [](const AgentTask& a, const AgentTask& b) {
    return a.startedAt < b.startedAt;
  };
  std::sort(onDisk.begin(), onDisk.end(), byStart);  // a file edited by hand may not be
  std::vector<AgentTask> all;
  all.reserve(onDisk.size() + ours.size());
  // std::merge needs both sides sorted by start; only the disk side is sorted here, so the caller
  // must pass its tasks oldest first. On equal starts the task from disk comes first.
  std::merge(onDisk.begin(), onDisk.end(), ours.begin(), ours.end(), std::back_inserter(all),
             byStart);
  if (all.size() > AgentTimeline::cap) {
    // The oldest are at the front: with cap + 3 tasks, the first three go.
    all.erase(all.begin(), all.end() - std::ptrdiff_t(AgentTimeline::cap));
  }
  return all;
}

}  // namespace

std::expected<void, std::string> saveTimeline(const fs::path& path,
                                              std::span<const AgentTask> tasks) {
  // Must come first, since the lock file is created in this directory.
  if (auto dir = ensurePrivateDir(path.parent_path()); !dir) return dir;
  // Sessions to one host save in turn, each reading what the others wrote.
  const fs::path lockPath = path.string() + ".lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return std::unexpected(lockPath.string() + ": " + std::strerror(errno));
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Closing the descriptor gives up the lock, on every return below. It is held until the function
  // ends, so the read, the merge and the replacement count as one step to other savers.
  const struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  // A file we cannot read is not ours to replace.
  auto onDisk = loadTimeline(path);
  if (!onDisk) return std::unexpected(onDisk.error());
  const std::string text = toJSON(merged(std::move(*onDisk), tasks)).dump(1) + "\n";
  return replaceFile(path, text, 0600);
}

namespace {

std::string localTime(PointInTime::TimePoint point) {
  const std::time_t t = std::chrono::system_clock::to_time_t(point);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace

void printTimeline(std::span<const AgentTask> tasks, std::ostream& out) {
  // A start time takes 19 characters, so a width of 21 leaves two spaces after it. setw holds for
  // one item only and is set again for each column.
  out << std::left << std::setw(21) << "STARTED" << std::setw(10) << "DURATION" << "PROMPT\n";
  for (const auto& task : tasks) {
    const auto duration = task.duration();
    const std::string prompt = visibleText(task.prompt, 100);
    out << std::left << std::setw(21) << localTime(task.startedAt) << std::setw(10)
        << (duration ? shortDuration(*duration) : std::string("running"))
        << (prompt.empty() ? std::string("-") : prompt) << "\n";
  }
}

// An empty or absent timeline is a normal answer with status 0; only one that cannot be read or
// decoded gives 1.
int timelineCommand(std::string_view key, std::ostream& out, std::ostream& err) {
  const auto path = timelinePath(key);
  const auto tasks = loadTimeline(path);
  if (!tasks) {
    err << "vesk: " << tasks.error() << "\n";
    return 1;
  }
  if (tasks->empty()) {
    out << "No agent tasks recorded for " << key << ".\n";
    return 0;
  }
  printTimeline(*tasks, out);
  return 0;
}

void addTimelineCommand(CLI::App& app, int& status) {
  struct Parsed {
    std::string host;
    LoginOptions login = defaultLoginOptions();
  };
  // Shared because the options are filled in at parse time, after this function has returned; the
  // callback's copy keeps them alive. `status` is held by reference and must outlive the parse.
  auto parsed = std::make_shared<Parsed>();
  auto* timeline = app.add_subcommand(
      "timeline",
      "The coding agents' tasks in vesk connect sessions to HOST: start, duration "
      "and prompt");
  timeline
      ->add_option("host", parsed->host,
                   "A saved host, an ~/.ssh/config alias, or [user@]host[:port]")
      ->required();
  addLoginOptions(*timeline, parsed->login, LoginOptionSet::lookup);
  timeline->final_callback([parsed, &status] {
    const auto target = resolveTarget(parsed->host, parsed->login);
    if (!target) {
      std::cerr << "vesk: " << target.error() << "\n";
      status = 1;
      return;
    }
    status = timelineCommand(target->key(), std::cout, std::cerr);
  });
}

}  // namespace vesk::app
