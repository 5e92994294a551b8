// Admission of commands to a host: at most a few at once over its one shared connection, the
// rest waiting in arrival order, and while the first command opens that connection the others
// wait for it instead of each opening one of their own.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk::app {

// Whether a shared connection (an ssh control master) answers at `socket`: a Unix socket
// accepts or queues a connection at once, so this never waits; a stale socket left by a
// killed master refuses it.
bool masterAnswers(const std::filesystem::path& socket);

class HostSlots {
 public:
  // sshd's default MaxSessions is 10 per connection; the rest of a host's commands queue.
  static constexpr std::size_t kCommandsPerHost = 8;

  // Control sockets are named in `controlDir`, one per host key.
  explicit HostSlots(std::filesystem::path controlDir);

  struct Place {
    std::filesystem::path socket;  // the host's shared connection
    // Non-zero when this command must open the shared connection the others wait for; it
    // then reports opened() once the connection is up or its ssh has ended.
    std::uint64_t opening = 0;
  };

  // Waits for a place among the commands of `key` (address, user and port); nothing when
  // stop() came first. A place is given back with leave(). Wake-ups are posted to the
  // caller's executor; the slots must outlive the wait.
  asio::awaitable<std::optional<Place>> enter(const std::string& key);

  // Opening `opening` of `key` has its shared connection up (`shared`), or has ended
  // without one: the others then run side by side, each with its own connection attempt,
  // so that a queue of commands to a host that is down fails within the connect timeout.
  void opened(const std::string& key, std::uint64_t opening, bool shared);
  void leave(const std::string& key);

  // Wakes every waiting command with nothing; later enter() calls get nothing at once.
  // Safe from any thread.
  void stop();
  bool stopped() const;

  // The sockets of the shared connections that answer now.
  std::vector<std::filesystem::path> liveSockets() const;

 private:
  struct Waiter;
  struct Slot {
    std::filesystem::path socket;
    std::size_t running = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
    std::uint64_t opening = 0;  // the opener's number; 0: none
    bool unshared = false;      // the last opening failed
  };

  std::uint64_t admit(Slot& slot);
  bool canStart(const Slot& slot) const;
  void grant(Slot& slot);

  std::filesystem::path controlDir_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::string namePrefix_;
  std::uint64_t nextName_ = 0;
  std::uint64_t nextOpening_ = 1;
  std::map<std::string, Slot> slots_;
};

}  // namespace vesk::app
