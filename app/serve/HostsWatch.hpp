// The saved hosts while `vesk serve` runs: the set loaded at start, replaced when the hosts
// file changes and still reads well, kept when an edit breaks it. What OpenSSH makes of hosts
// whose user or port the file leaves out (ssh -G) is asked off the serving thread, after the
// socket already answers.
#pragma once

#include "hosts/HostsFile.hpp"
#include <vesk/core/MCPBridgeProtocol.hpp>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vesk::app {

// The saved hosts as loaded, with what list_hosts shows for each, in the same order. A
// request keeps the set it started with, so a reload never changes a command mid-way.
struct HostSet {
  std::vector<SavedHost> hosts;
  std::vector<MCPBridge::Host> shown;
  // `shown` holds what ssh -G said; until then, the saved values (savedHosts).
  bool resolved = false;
};

// The identity of a file's content on disk, to notice edits.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const;
};
FileStamp stampOf(const std::filesystem::path& path);

class HostsWatch {
 public:
  // `say` writes a line on the serve terminal.
  HostsWatch(asio::io_context& io, std::filesystem::path file,
             std::optional<std::filesystem::path> sshConfig, std::string sshProgram,
             std::vector<SavedHost> loaded, std::function<void(std::string_view)> say);

  std::shared_ptr<const HostSet> current() const { return hosts_; }

  // The current set once ssh -G has answered for it, or after `limit` the set as it is.
  asio::awaitable<std::shared_ptr<const HostSet>> resolved(std::chrono::milliseconds limit);

  // Resolves the loaded set, then looks at the file every second until stop() and reloads it
  // when it changed. The watch must outlive it.
  asio::awaitable<void> run();
  void stop();

 private:
  asio::io_context& io_;
  std::filesystem::path file_;
  std::optional<std::filesystem::path> sshConfig_;
  std::string sshProgram_;
  std::shared_ptr<const HostSet> hosts_;
  std::function<void(std::string_view)> say_;
  asio::awaitable<std::shared_ptr<HostSet>> resolve(std::vector<SavedHost> hosts);

  FileStamp stamp_;
  void wakeWaiting();

  asio::steady_timer poll_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting_;  // for a resolved set
  bool stopped_ = false;
  // Tells a resolution under way to ask about no more hosts.
  std::shared_ptr<std::atomic<bool>> stopResolving_ = std::make_shared<std::atomic<bool>>(false);
};

// The time of day, for the serve terminal's lines: "[12:34:56] ".
std::string clockText();

}  // namespace vesk::app
