#pragma once

// The life of one interactive terminal session over one transport: bring-up, keystrokes
// passed through or buffered while the connection is not usable, and reconnection with
// back-off after a drop.

#include <vesk/core/ConnectionState.hpp>
#include <vesk/core/KeystrokeQueue.hpp>
#include <vesk/core/SSHTransport.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Waits the given number of seconds. Never fails.
using Sleep = std::function<asio::awaitable<void>(double seconds)>;

// One per terminal session. Takes no lock and owns no executor: its operations suspend at
// every transport call and at `sleep`, and other operations of the same manager may run
// meanwhile on the same executor. The manager must outlive every operation it started; it
// can be neither copied nor moved.
class SessionManager {
 public:
  using StateHandler = std::function<void(const ConnectionState&)>;
  // Asked, once a reconnect has brought a shell up (after the re-attach command, before the
  // keystrokes buffered meanwhile are sent), whether that shell is the one the keystrokes
  // were typed for: true only when it is the same shell as before the drop. May wait (for
  // the shell to say who it is); the manager must outlive it.
  using ReplayCheck = std::function<asio::awaitable<bool>()>;
  // Told the keystrokes a reconnect did not send because the check said no.
  using DiscardHandler = std::function<void(const Bytes&)>;

  // Most keystroke bytes kept while the connection is down (1 MiB); older ones are lost.
  static constexpr std::int64_t keystrokeCapacity = 1048576;
  static constexpr std::string_view maxAttemptsReason = "Max reconnect attempts reached";

  // Starts idle; nothing happens on the network. `transport` must not be null. An empty
  // `sleep` does not wait; an empty `randomJitter` applies no jitter.
  SessionManager(std::shared_ptr<SSHTransport> transport, SSHConfig config, ReconnectPolicy policy,
                 std::string termType, std::int64_t cols, std::int64_t rows,
                 std::optional<std::string> reattachCommand, Sleep sleep,
                 RandomInRange randomJitter);
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  const ConnectionState& state() const { return state_; }
  // Called synchronously with the new state on every change (not on a repeat of the same
  // state), before the changing operation goes on.
  const StateHandler& onStateChange() const { return onStateChange_; }
  void setOnStateChange(StateHandler handler) { onStateChange_ = std::move(handler); }
  // Without a check every reconnect sends what was buffered, as a first start does.
  // Keystrokes typed into a shell they were not meant for could do anything there (`rm -rf *`
  // in a fresh login shell's home), so an application that cannot vouch for the shell sets
  // one: when it says no, the buffered keystrokes are dropped and handed to the discard
  // handler instead, the buffer becomes live and the state connected.
  void setReplayCheck(ReplayCheck check) { replayCheck_ = std::move(check); }
  void setOnDiscard(DiscardHandler handler) { onDiscard_ = std::move(handler); }
  // Buffered keystroke bytes.
  std::int64_t pendingKeystrokes() const { return queue_.pendingCount(); }

  // Sets connecting and brings the session up: connect, open the shell at the current size,
  // type the re-attach command and a line feed when there is one, then send the keystrokes
  // buffered so far (oldest first) and become connected. The first failing step ends it
  // with that step's failure, leaving the state at connecting. When sending the buffered
  // keystrokes fails they go back to the front of the buffer, which stops being live, so
  // nothing typed is lost. No guard: a call in any state runs a new bring-up.
  asio::awaitable<std::expected<void, TransportError>> start();

  // Sends the keystrokes at once while connected, else buffers them. When the transport
  // fails the send, the keystrokes are buffered, the buffer stops being live and a drop is
  // handled (this returns when handleDrop returns). Never fails.
  asio::awaitable<void> send(Bytes keys);

  // Runs the reconnect loop after a drop: disconnects once, then for attempt n = 1, 2, ...
  // up to policy.maxAttempts sets reconnecting(n), sleeps the policy's delay and brings the
  // session up (asking the replay check, when set, before the buffered keystrokes go),
  // returning once connected; when the attempts are spent it sets
  // disconnected(maxAttemptsReason). Does nothing unless the state is connecting or
  // connected, or while a loop started earlier is still running. Never fails.
  asio::awaitable<void> handleDrop();

  // Records the size for every later shell and passes it to the transport; a transport
  // failure is ignored, so while down this only records the size.
  asio::awaitable<void> resize(std::int64_t cols, std::int64_t rows);

 private:
  asio::awaitable<std::expected<void, TransportError>> bringUp(bool reconnecting);
  void setState(ConnectionState state);

  ConnectionState state_ = ConnectionState::idle();
  StateHandler onStateChange_;
  std::shared_ptr<SSHTransport> transport_;
  SSHConfig config_;
  ReconnectPolicy policy_;
  KeystrokeQueue queue_{keystrokeCapacity};
  std::string termType_;
  std::int64_t cols_;
  std::int64_t rows_;
  std::optional<std::string> reattachCommand_;
  Sleep sleep_;
  RandomInRange randomJitter_;
  ReplayCheck replayCheck_;
  DiscardHandler onDiscard_;
  bool reconnectLoopRunning_ = false;
};

}  // namespace vesk
