// The session's loop: bring-up, the host key question, the keys, the output, the watch for
// drops and for the shell's end, the reconnecting line and the give-up bound, the check that
// a reconnect came back to the same shell, the signals, and the one way out.

#include "connect/ConnectSession.hpp"

#include "common/Duration.hpp"
#include "common/Files.hpp"
#include "common/LocalTerminal.hpp"
#include "common/Paths.hpp"
#include "common/VisibleText.hpp"
#include "connect/ConnectAwareness.hpp"
#include "connect/ConnectInput.hpp"
#include "connect/ConnectTarget.hpp"
#include "connect/StatusLine.hpp"
#include "connect/TerminalReader.hpp"
#include "connect/Timeline.hpp"
#include "connect/WatchedTransport.hpp"
#include <vesk/core/SessionManager.hpp>
#include <vesk/ssh/LibsshTransport.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <unistd.h>

namespace vesk::app {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long a reconnect waits for the start command to say which shell it reached, before
// taking it for a new one (a slow login script runs first).
constexpr auto reportWait = std::chrono::seconds(10);
// Output of a reconnect's shell held back until that is decided, at most.
constexpr std::size_t maxHeld = 1 << 20;
// Keystrokes that were not sent, kept to be named again at the end.
constexpr std::size_t maxDiscardedKept = 4096;

double steadySeconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    default:
      return "a signal";
  }
}

Multiplexer multiplexerAround() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (set("TMUX")) return Multiplexer::tmux;
  if (set("STY")) return Multiplexer::screen;
  return Multiplexer::none;
}

// Passphrases typed at the first connect, given again at the reconnects: asking then would
// read the terminal the session reads keys from. Kept in memory for the session only.
class Passphrases {
 public:
  using Ask = std::function<std::optional<std::string>(const std::string& prompt)>;

  Ask wrap(Ask ask) {
    return [self = shared_, ask = std::move(ask)](const std::string& prompt) {
      if (!self->mayAsk) {
        std::lock_guard lock(self->mutex);
        const auto given = self->given.find(prompt);
        if (given == self->given.end()) return std::optional<std::string>();
        return std::optional<std::string>(given->second);
      }
      auto given = ask ? ask(prompt) : std::nullopt;
      std::lock_guard lock(self->mutex);
      if (given) self->given[prompt] = *given;
      return given;
    };
  }
  // The terminal is the session's from now on.
  void stopAsking() { shared_->mayAsk = false; }
  ~Passphrases() {
    std::lock_guard lock(shared_->mutex);
    for (auto& [prompt, text] : shared_->given) std::fill(text.begin(), text.end(), '\0');
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::map<std::string, std::string> given;
    std::atomic<bool> mayAsk{true};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class Session {
 public:
  Session(const ConnectOptions& options, const HostRoute& route, std::ostream& err)
      : options_(options),
        route_(route),
        target_{route.config.host, route.config.port, route.config.username},
        err_(err) {}

  int run();

 private:
  asio::awaitable<void> main();
  asio::awaitable<void> watch();
  asio::awaitable<void> sender();
  asio::awaitable<bool> askHostKey(const LibsshTransport::UnknownHostKey& key);
  asio::awaitable<bool> sameShell();
  // Whether the shell a reconnect reached is a tmux client, which will take the whole
  // screen.
  bool tmuxTakesTheScreen() const;
  // Back to the main screen and default modes, for a new remote shell.
  void resetScreen();
  void onOutput(std::span<const std::uint8_t> chunk);
  void onReport(const std::string& report);
  void onInput(const Bytes& bytes);
  void onState(const ConnectionState& state);
  void onDiscard(const Bytes& keys);
  void drawReconnecting();
  void clearReconnecting();
  // Drawn over the screen, outside the flow of lines.
  void writeAside(std::string_view bytes) { (void)writeAll(options_.outFd, bytes); }
  void waitSignals();
  void finish(int status, std::string message);
  int failed() const { return options_.command ? commandFailed : 1; }
  void freshLine() {
    if (!atLineStart_) write("\r\n");
  }
  // vesk's own text; it ends a line.
  void say(std::string_view line) {
    freshLine();
    write(line);
    write("\r\n");
  }
  void write(std::string_view bytes) {
    if (bytes.empty()) return;
    (void)writeAll(options_.outFd, bytes);
    if (!alternateScreen_) atLineStart_ = bytes.back() == '\n';
  }
  void write(const Bytes& bytes) {
    write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  const ConnectOptions& options_;
  const HostRoute& route_;
  ConnectTarget target_;
  std::ostream& err_;
  // Destroyed by run() before the manager: its suspended operations, destroyed with the
  // context, still touch the manager.
  std::unique_ptr<asio::io_context> ioOwner_ = std::make_unique<asio::io_context>();
  asio::io_context& io_ = *ioOwner_;
  Passphrases passphrases_;
  std::shared_ptr<WatchedTransport> transport_;
  std::unique_ptr<SessionManager> manager_;
  std::optional<asio::signal_set> signals_;
  LocalTerminal terminal_;
  std::unique_ptr<TerminalReader> reader_;
  SessionAwareness awareness_;
  ConnectInput input_;
  fs::path timelineFile_;
  bool keepTimeline_ = true;
  Bytes pending_;
  bool sending_ = false;
  bool finished_ = false;
  bool titleShown_ = false;
  int status_ = 0;
  std::string message_;
  std::mt19937_64 random_{std::random_device{}()};

  // Whether the next byte on the main screen starts a line; the alternate screen aside.
  bool atLineStart_ = true;
  bool alternateScreen_ = false;
  // When the host was last heard from, and whether the session has been live yet.
  Clock::time_point lastContact_ = Clock::now();
  bool wasLive_ = false;
  // The reconnecting line is on the screen; the attempt it shows.
  bool lineShown_ = false;
  int lineRows_ = 0;   // the terminal's rows when it was drawn
  int lineCount_ = 0;  // rows it takes
  std::int64_t attempt_ = 0;
  std::string dropReason_;
  // What the start command reported of the shell now reached, and of the one the
  // keystrokes typed during the drop were meant for.
  std::optional<std::string> shellNow_;
  std::optional<std::string> shellBefore_;
  asio::steady_timer* reportTimer_ = nullptr;
  std::string notSameBecause_;
  bool freshShell_ = false;  // the reconnect reached another shell
  // A reconnect's first output, held until its keystrokes are decided.
  Bytes held_;
  bool holding_ = false;
  // The notice of keystrokes not sent is on the last row until the person types a key.
  bool awaitingKey_ = false;
  std::string discarded_;
};

int Session::run() {
  timelineFile_ = timelinePath(target_.key());
  auto tasks = loadTimeline(timelineFile_);
  if (!tasks) {
    err_ << "vesk: " << tasks.error() << " (left as it is; this session's tasks are not kept)\n";
    keepTimeline_ = false;
  }
  awareness_ = SessionAwareness(tasks ? std::move(*tasks) : std::vector<AgentTask>{}, 20, 10,
                                multiplexerAround());

  auto transportOptions = route_.transport;
  transportOptions.askPassphrase = passphrases_.wrap(std::move(transportOptions.askPassphrase));
  auto libssh = std::make_shared<LibsshTransport>(std::move(transportOptions));
  if (options_.command) {
    libssh->setShellStart({.command = *options_.command, .pty = true});
  } else if (options_.tmuxName) {
    libssh->setShellStart({.command = startCommand(*options_.tmuxName), .pty = true});
  }
  // A drop the transport noticed (a reset, a frozen path) is acted on at once.
  libssh->setOnDrop([this](const std::string& reason) {
    dropReason_ = reason;
    if (!finished_ && manager_->state().isLive()) {
      asio::co_spawn(io_, manager_->handleDrop(), asio::detached);
    }
  });
  // The session's transport is its only owner, so that shutdown() below stops its thread.
  transport_ = std::make_shared<WatchedTransport>(std::move(libssh));
  const auto [cols, rows] = LocalTerminal::size(options_.outFd);
  const char* term = std::getenv("TERM");
  // A command runs once: after a drop it is not started again.
  const std::int64_t attempts =
      options_.command ? 0 : options_.maxAttempts.value_or(std::int64_t{1} << 40);
  manager_ = std::make_unique<SessionManager>(
      transport_, route_.config,
      ReconnectPolicy{.base = 0.5, .maxDelay = 10, .maxAttempts = attempts, .jitter = 0.2},
      term != nullptr && *term != '\0' ? term : "xterm-256color", cols, rows, std::nullopt,
      [](double seconds) -> asio::awaitable<void> {
        asio::steady_timer timer(
            co_await asio::this_coro::executor,
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        co_await timer.async_wait(asio::use_awaitable);
      },
      [this](double lower, double upper) {
        return std::uniform_real_distribution<double>(lower, upper)(random_);
      });
  manager_->setOnStateChange([this](const ConnectionState& s) { onState(s); });
  manager_->setReplayCheck([this] { return sameShell(); });
  manager_->setOnDiscard([this](const Bytes& keys) { onDiscard(keys); });
  transport_->setOnOutput([this](std::span<const std::uint8_t> chunk) { onOutput(chunk); });

  std::signal(SIGPIPE, SIG_IGN);
  signals_.emplace(io_);
  for (const int sig : {SIGWINCH, SIGTERM, SIGHUP, SIGINT}) signals_->add(sig);
  waitSignals();
  asio::co_spawn(io_, main(), asio::detached);
  io_.run();

  reader_.reset();
  transport_->setOnOutput({});
  // The connection's thread stops first (what it still completes is posted, never run),
  // then the context goes with every operation still suspended in it, while the manager
  // those operations belong to is still alive.
  transport_->shutdown();
  signals_.reset();
  ioOwner_.reset();
  if (lineShown_) clearReconnecting();
  if (!held_.empty()) write(held_);
  // The alternate screen, left on the way out, puts the cursor back where it was on the
  // main screen.
  if (!alternateScreen_) freshLine();
  LocalTerminal::restore();
  if (alternateScreen_) (void)writeAll(options_.outFd, "\r\n");
  if (!discarded_.empty()) {
    err_ << "vesk: typed while disconnected and never sent: "
         << quotedText(discarded_, maxDiscardedKept) << "\n";
  }
  if (!message_.empty()) err_ << "vesk: " << message_ << "\n";
  return status_;
}

asio::awaitable<void> Session::main() {
  auto first = manager_->start();
  auto started = co_await std::move(first);
  if (!started) {
    const auto key = transport_->inner().unknownHostKey();
    if (key && started.error().is<TransportError::Sftp>()) {
      auto ask = askHostKey(*key);
      const bool yes = co_await std::move(ask);
      if (!yes) {
        finish(failed(), "host key not accepted; nothing recorded");
        co_return;
      }
      if (auto trusted = transport_->inner().trustHostKey(key->fingerprint); !trusted) {
        finish(failed(), "cannot record the host key: " + trusted.error());
        co_return;
      }
      auto again = manager_->start();
      started = co_await std::move(again);
    }
  }
  if (!started) {
    finish(failed(), describeConnectFailure(started.error(), transport_->inner(), options_.host,
                                            options_.login.identity));
    co_return;
  }
  passphrases_.stopAsking();
  if (finished_) co_return;
  if (auto trouble = terminal_.begin(options_.inFd, options_.outFd)) {
    finish(failed(), *trouble);
    co_return;
  }
  reader_ = std::make_unique<TerminalReader>(
      options_.inFd,
      [this](Bytes bytes) { asio::post(io_, [this, b = std::move(bytes)] { onInput(b); }); },
      [this] { asio::post(io_, [this] { finish(failed(), "the terminal closed"); }); });
  auto watching = watch();
  co_await std::move(watching);
}

asio::awaitable<bool> Session::askHostKey(const LibsshTransport::UnknownHostKey& key) {
  std::ostringstream text;
  text << "The authenticity of host '" << visibleText(key.host, 255) << "' (port " << key.port
       << ") can't be established.\n"
       << visibleText(key.type, 64) << " key fingerprint is " << visibleText(key.fingerprint, 128)
       << ".\n"
       << "This key is not known by any other names.\n"
       << "Are you sure you want to continue connecting (yes/no)? ";
  for (;;) {
    write(text.str());
    std::string answer;
    char c = 0;
    for (;;) {
      const auto n = ::read(options_.inFd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) co_return false;
      if (c == '\n') break;
      if (answer.size() < 16) answer.push_back(c);
    }
    atLineStart_ = true;  // the person's Enter ended the line
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
    if (answer == "yes") co_return true;
    if (answer == "no") co_return false;
    text.str("Please type 'yes' or 'no': ");
  }
}

asio::awaitable<void> Session::watch() {
  asio::steady_timer timer(io_);
  auto drawn = Clock::now();
  while (!finished_) {
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
    if (finished_) break;
    const auto now = Clock::now();
    if (manager_->state().isLive()) {
      if (const auto heard = transport_->inner().lastHeard()) {
        lastContact_ = std::max(lastContact_, *heard);
      }
      if (!transport_->isConnected()) {
        asio::co_spawn(io_, manager_->handleDrop(), asio::detached);
      } else {
        // An empty write tells a closed shell (the remote side ended it) from a lost link.
        auto write = transport_->send(Bytes{});
        auto probe = co_await std::move(write);
        if (!probe && manager_->state().isLive()) {
          if (probe.error().is<TransportError::NoShell>() && transport_->isConnected()) {
            finish(transport_->inner().shellExitStatus().value_or(commandFailed), "");
            break;
          }
          asio::co_spawn(io_, manager_->handleDrop(), asio::detached);
        }
      }
    } else if (manager_->state().is<ConnectionState::Reconnecting>()) {
      if (now - lastContact_ >= options_.giveUpAfter) {
        finish(failed(), "gave up reconnecting to " + target_.key() + ": no contact for " +
                             shortDuration(secondsBetween(lastContact_, now)) +
                             " (--give-up-after)");
        break;
      }
      if (now - drawn >= std::chrono::seconds(1)) {
        drawn = now;
        drawReconnecting();
      }
    }
    if (const auto* gone = std::get_if<ConnectionState::Disconnected>(&manager_->state().value)) {
      finish(failed(), "connection to " + target_.key() + " lost: " + gone->reason);
    }
  }
}

asio::awaitable<void> Session::sender() {
  sending_ = true;
  while (!pending_.empty() && !finished_) {
    Bytes keys = std::move(pending_);
    pending_.clear();
    auto send = manager_->send(std::move(keys));
    co_await std::move(send);
  }
  sending_ = false;
}

asio::awaitable<bool> Session::sameShell() {
  if (options_.tmuxName && !shellNow_) {
    asio::steady_timer timer(io_, reportWait);
    reportTimer_ = &timer;
    std::error_code cut;  // cancelled: the report came
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cut));
    reportTimer_ = nullptr;
  }
  auto why = notTheSameShell(options_.tmuxName, shellBefore_, shellNow_);
  if (!why) co_return true;
  notSameBecause_ = std::move(*why);
  freshShell_ = true;
  co_return false;
}

bool Session::tmuxTakesTheScreen() const {
  return options_.tmuxName && shellNow_ && *shellNow_ != StartReport::noTmux;
}

void Session::resetScreen() {
  freshShell_ = false;
  if (alternateScreen_) {
    writeAside(LocalTerminal::leaveAlternateScreen);
    alternateScreen_ = false;
    LocalTerminal::noteAlternateScreen(false);
  }
  writeAside(LocalTerminal::resetModes);
}

void Session::onOutput(std::span<const std::uint8_t> chunk) {
  if (finished_) return;
  lastContact_ = Clock::now();
  const auto wall = std::chrono::system_clock::now();
  auto out = awareness_.feed(chunk, steadySeconds(), wall);
  for (const auto& report : out.reports) onReport(report);
  if (out.alternateScreen) {
    alternateScreen_ = *out.alternateScreen;
    LocalTerminal::noteAlternateScreen(alternateScreen_);
  }
  if (holding_) {
    held_.insert(held_.end(), out.screen.begin(), out.screen.end());
    if (held_.size() > maxHeld) {
      write(held_);
      held_.clear();
    }
  } else {
    write(out.screen);
  }
  if (out.timelineChanged && keepTimeline_) {
    if (auto saved = saveTimeline(timelineFile_, awareness_.timeline()); !saved) {
      keepTimeline_ = false;
      say("vesk: " + visibleText(saved.error(), 300));
    }
  }
}

void Session::onReport(const std::string& report) {
  if (shellNow_) return;  // one per shell; anything after it is the shell's own doing
  shellNow_ = report;
  if (reportTimer_ != nullptr) reportTimer_->cancel();
}

void Session::onInput(const Bytes& bytes) {
  if (finished_) return;
  if (awaitingKey_) {
    // The key that took the notice away is not for the new shell.
    awaitingKey_ = false;
    clearReconnecting();
    resetScreen();
    holding_ = false;
    write(held_);
    held_.clear();
    return;
  }
  auto result = input_.feed(bytes, awareness_.remoteWantsFocus());
  if (result.focus) write(awareness_.setFocused(*result.focus));
  if (!result.send.empty()) {
    write(awareness_.userTyped());
    pending_.insert(pending_.end(), result.send.begin(), result.send.end());
    if (!sending_) asio::co_spawn(io_, sender(), asio::detached);
  }
  if (result.help) write(ConnectInput::helpText);
  if (result.quit) {
    write("\r\n");
    finish(0, "");
  }
}

void Session::onDiscard(const Bytes& keys) {
  const std::string text(keys.begin(), keys.end());
  if (discarded_.size() < maxDiscardedKept) discarded_ += text;
  const std::string notice = "vesk: typed while disconnected and not sent, since " +
                             notSameBecause_ + ": " + quotedText(text, 300);
  if (tmuxTakesTheScreen()) {
    // tmux will take the screen over: the notice stays on the last rows, and what the new
    // shell writes waits, until the person has seen it.
    awaitingKey_ = true;
    const auto [cols, rows] = LocalTerminal::size(options_.outFd);
    const auto lines = statusLines(notice + "; press a key", cols, std::clamp(rows / 2, 1, 6));
    writeAside(drawStatusLines(lines, rows));
    lineShown_ = true;
    lineRows_ = rows;
    lineCount_ = static_cast<int>(lines.size());
  } else {
    // A new shell starts on a terminal as it was before anything was switched.
    clearReconnecting();
    resetScreen();
    say(notice);
  }
}

void Session::onState(const ConnectionState& state) {
  if (const auto* r = std::get_if<ConnectionState::Reconnecting>(&state.value)) {
    // The attempt before this one met another host key: retrying cannot help, and the
    // person must hear of it.
    if (r->attempt > 1 && transport_->lastConnectError() == TransportError::hostKeyMismatch()) {
      finish(failed(), "the host key of " + target_.key() +
                           " changed since the session began: someone may be intercepting the "
                           "connection; stopped reconnecting");
      return;
    }
    if (wasLive_) {
      wasLive_ = false;
      shellBefore_ = shellNow_;
    }
    shellNow_.reset();
    holding_ = true;
    awaitingKey_ = false;  // the reconnecting line takes the row
    attempt_ = r->attempt;
    write("\x1b]2;vesk: reconnecting to " + visibleText(target_.key(), 200) + " (attempt " +
          std::to_string(r->attempt) + ")\x07");
    titleShown_ = true;
    drawReconnecting();
  } else if (state.isLive()) {
    wasLive_ = true;
    lastContact_ = Clock::now();
    if (titleShown_) {
      titleShown_ = false;
      write(awareness_.restoreTitle());
    }
    if (!awaitingKey_) {
      clearReconnecting();
      if (freshShell_) resetScreen();
      holding_ = false;
      write(held_);
      held_.clear();
    }
  } else if (const auto* gone = std::get_if<ConnectionState::Disconnected>(&state.value)) {
    if (options_.command) {
      finish(commandFailed, "connection to " + target_.key() + " lost while the command ran" +
                                (dropReason_.empty() ? "" : " (" + dropReason_ + ")"));
    } else {
      finish(1, "connection to " + target_.key() + " lost: " + gone->reason);
    }
  }
}

void Session::drawReconnecting() {
  if (finished_ || awaitingKey_) return;
  const auto [cols, rows] = LocalTerminal::size(options_.outFd);
  if (lineShown_ && (rows != lineRows_ || lineCount_ != 1)) clearReconnecting();
  const auto now = Clock::now();
  const double silent = secondsBetween(lastContact_, now);
  const double left = std::chrono::duration<double>(options_.giveUpAfter).count() - silent;
  writeAside(drawStatusLine(reconnectingText(visibleText(target_.key(), 200), attempt_, silent,
                                             std::max(left, 0.0), cols),
                            cols, rows));
  lineShown_ = true;
  lineRows_ = rows;
  lineCount_ = 1;
}

void Session::clearReconnecting() {
  if (!lineShown_) return;
  writeAside(clearStatusLines(lineCount_, lineRows_));
  lineShown_ = false;
}

void Session::waitSignals() {
  signals_->async_wait([this](const std::error_code& ec, int sig) {
    if (ec || finished_) return;
    if (sig == SIGWINCH) {
      const auto [cols, rows] = LocalTerminal::size(options_.outFd);
      asio::co_spawn(io_, manager_->resize(cols, rows), asio::detached);
      if (lineShown_ && !awaitingKey_) drawReconnecting();
    } else {
      finish(failed(), "ended by " + std::string(signalName(sig)));
      return;
    }
    waitSignals();
  });
}

void Session::finish(int status, std::string message) {
  if (finished_) return;
  finished_ = true;
  status_ = status;
  message_ = std::move(message);
  if (signals_) signals_->cancel();
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        auto disconnect = transport_->disconnect();
        co_await std::move(disconnect);
        io_.stop();
      },
      asio::detached);
}

}  // namespace

int runConnectSession(const ConnectOptions& options, const HostRoute& route, std::ostream& err) {
  Session session(options, route, err);
  return session.run();
}

}  // namespace vesk::app
