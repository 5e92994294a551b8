/*
 * Keeps a shell session going over a transport and brings it back after a drop. start and
 * handleDrop both go through bringUp, which connects, opens the shell, types the reattach command
 * and then sends the queued keys. While `queue_` is live, send passes keys to the transport;
 * otherwise they wait in the queue for the next bring-up.
 */
#include <vesk/core/SessionManager.hpp>

#include <utility>

namespace vesk {

namespace {

using Done = std::expected<void, TransportError>;

}  // namespace

SessionManager::SessionManager(std::shared_ptr<SSHTransport> transport, SSHConfig config,
                               ReconnectPolicy policy, std::string termType, std::int64_t cols,
                               std::int64_t rows, std::optional<std::string> reattachCommand,
                               Sleep sleep, RandomInRange randomJitter)
    : transport_(std::move(transport)),
      config_(std::move(config)),
      policy_(policy),
      termType_(std::move(termType)),
      cols_(cols),
      rows_(rows),
      reattachCommand_(std::move(reattachCommand)),
      sleep_(std::move(sleep)),
      randomJitter_(std::move(randomJitter)) {}

void SessionManager::setState(ConnectionState state) {
  if (state == state_) return;
  // Set before the callback runs, so a callback that reads the state sees the new one. Setting an
  // equal state reports nothing.
  state_ = std::move(state);
  if (onStateChange_) onStateChange_(state_);
}

asio::awaitable<Done> SessionManager::bringUp(bool reconnecting) {
  auto connected = co_await transport_->connect(config_);
  if (!connected) co_return connected;
  auto opened = co_await transport_->openShell(termType_, cols_, rows_);
  if (!opened) co_return opened;
  // Goes out ahead of the queued keys, so that they follow the reattach command; the line feed
  // makes the shell run it.
  if (reattachCommand_) {
    Bytes line(reattachCommand_->begin(), reattachCommand_->end());
    line.push_back('\n');
    auto typedLine = co_await transport_->send(std::move(line));
    if (!typedLine) co_return typedLine;
  }
  if (reconnecting && replayCheck_) {
    auto check = replayCheck_();
    // A false answer means the queued keys are not sent: they go to `onDiscard_`, and the session
    // still counts as connected.
    if (!co_await std::move(check)) {
      const Bytes dropped = queue_.drain();
      if (!dropped.empty() && onDiscard_) onDiscard_(dropped);
      setState(ConnectionState::connected());
      co_return Done{};
    }
  }
  const Bytes typed = queue_.drain();
  if (!typed.empty()) {
    auto done = co_await transport_->send(typed);
    if (!done) {
      // The bytes may not have arrived: keep them ahead of anything typed meanwhile, and
      // buffer until the next bring-up instead of passing keystrokes to a failed shell.
      queue_.setLive(false);
      queue_.requeueFront(typed);
      co_return done;
    }
  }
  setState(ConnectionState::connected());
  co_return Done{};
}

asio::awaitable<Done> SessionManager::start() {
  // If bringUp fails, the error is returned without a retry and the state stays connecting, from
  // which handleDrop can still start its loop.
  setState(ConnectionState::connecting());
  co_return co_await bringUp(false);
}

asio::awaitable<void> SessionManager::send(Bytes keys) {
  if (!queue_.live()) {
    queue_.offer(keys);
    co_return;
  }
  const auto sent = co_await transport_->send(keys);
  if (sent) co_return;
  // The keys that failed are queued for the next bring-up. Unless another loop is already running,
  // this call returns only once reconnecting has succeeded or been given up.
  queue_.setLive(false);
  queue_.offer(keys);
  co_await handleDrop();
}

asio::awaitable<void> SessionManager::handleDrop() {
  if (!state_.is<ConnectionState::Connecting>() && !state_.is<ConnectionState::Connected>()) {
    co_return;
  }
  // The state stays connected while the transport disconnects; without this a second drop
  // report arriving meanwhile would start a second loop.
  if (reconnectLoopRunning_) co_return;
  reconnectLoopRunning_ = true;
  // Clears the flag on every way out, also when the coroutine is destroyed while waiting.
  struct LoopDone {
    bool& running;
    ~LoopDone() { running = false; }
  } loopDone{reconnectLoopRunning_};

  queue_.setLive(false);
  co_await transport_->disconnect();
  // Counted so that a maxAttempts at the top of the range never steps past it.
  for (std::int64_t attempt = 1; attempt <= policy_.maxAttempts; ++attempt) {
    const double wait = policy_.delay(attempt, randomJitter_).value_or(0);
    setState(ConnectionState::reconnecting(attempt));
    if (sleep_) co_await sleep_(wait);
    const auto up = co_await bringUp(true);
    if (up) co_return;
    if (attempt == policy_.maxAttempts) break;
  }
  setState(ConnectionState::disconnected(std::string(maxAttemptsReason)));
}

asio::awaitable<void> SessionManager::resize(std::int64_t cols, std::int64_t rows) {
  // Stored even if the transport call fails, because the next bringUp opens its shell with these
  // sizes.
  cols_ = cols;
  rows_ = rows;
  [[maybe_unused]] const auto ignored = co_await transport_->resize(cols, rows);
}

}  // namespace vesk
