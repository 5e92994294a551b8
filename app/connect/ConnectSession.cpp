// The session's loop: bring-up, the host key question, the keys, the output, the watch for
// drops and for the shell's end, the signals, and the one way out.

#include "connect/ConnectSession.hpp"

#include "common/Files.hpp"
#include "common/LocalTerminal.hpp"
#include "common/Paths.hpp"
#include "common/VisibleText.hpp"
#include "connect/ConnectAwareness.hpp"
#include "connect/ConnectInput.hpp"
#include "connect/TerminalReader.hpp"
#include "connect/Timeline.hpp"
#include "connect/WatchedTransport.hpp"
#include "hosts/RemoteHost.hpp"
#include <vesk/core/SessionManager.hpp>
#include <vesk/ssh/LibsshTransport.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <random>
#include <sstream>
#include <unistd.h>

namespace vesk::app {

namespace fs = std::filesystem;

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

class Session {
 public:
  Session(const ConnectOptions& options, ConnectTarget target, std::ostream& err)
      : options_(options), target_(std::move(target)), err_(err) {}

  int run();

 private:
  asio::awaitable<void> main();
  asio::awaitable<void> watch();
  asio::awaitable<void> sender();
  asio::awaitable<bool> askHostKey(const LibsshTransport::UnknownHostKey& key);
  void onOutput(std::span<const std::uint8_t> chunk);
  void onInput(const Bytes& bytes);
  void onState(const ConnectionState& state);
  void waitSignals();
  void finish(int status, std::string message);
  void write(std::string_view bytes) { (void)writeAll(options_.outFd, bytes); }
  void write(const Bytes& bytes) {
    write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  const ConnectOptions& options_;
  ConnectTarget target_;
  std::ostream& err_;
  // Destroyed by run() before the manager: its suspended operations, destroyed with the
  // context, still touch the manager.
  std::unique_ptr<asio::io_context> ioOwner_ = std::make_unique<asio::io_context>();
  asio::io_context& io_ = *ioOwner_;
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
};

int Session::run() {
  timelineFile_ = timelinePath(target_.key());
  auto tasks = loadTimeline(timelineFile_);
  if (!tasks) {
    err_ << "vesk: " << tasks.error() << " (left as it is; this session's tasks are not kept)\n";
    keepTimeline_ = false;
  }
  awareness_ = SessionAwareness(tasks ? std::move(*tasks) : std::vector<AgentTask>{});

  LibsshTransport::Options transportOptions;
  transport_ =
      std::make_shared<WatchedTransport>(std::make_shared<LibsshTransport>(transportOptions));
  SSHConfig config{.host = target_.host,
                   .port = target_.port,
                   .username = target_.user,
                   .auth = loginAuth(options_.login),
                   .knownHostsPath = options_.login.knownHostsPath};
  std::optional<std::string> reattach;
  if (options_.tmuxName) reattach = attachLine(*options_.tmuxName);
  const auto [cols, rows] = LocalTerminal::size(options_.outFd);
  const char* term = std::getenv("TERM");
  manager_ = std::make_unique<SessionManager>(
      transport_, std::move(config),
      ReconnectPolicy{
          .base = 0.5, .maxDelay = 10, .maxAttempts = options_.maxAttempts, .jitter = 0.2},
      term != nullptr && *term != '\0' ? term : "xterm-256color", cols, rows, reattach,
      [](double seconds) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(seconds)));
        co_await timer.async_wait(asio::use_awaitable);
      },
      [this](double lower, double upper) {
        return std::uniform_real_distribution<double>(lower, upper)(random_);
      });
  manager_->setOnStateChange([this](const ConnectionState& s) { onState(s); });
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
  LocalTerminal::restore();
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
        finish(1, "host key not accepted; nothing recorded");
        co_return;
      }
      if (auto trusted = transport_->inner().trustHostKey(key->fingerprint); !trusted) {
        finish(1, "cannot record the host key: " + trusted.error());
        co_return;
      }
      auto again = manager_->start();
      started = co_await std::move(again);
    }
  }
  if (!started) {
    finish(1, describeConnectFailure(started.error(), transport_->inner(), options_.host));
    co_return;
  }
  if (finished_) co_return;
  if (auto failed = terminal_.begin(options_.inFd, options_.outFd)) {
    finish(1, *failed);
    co_return;
  }
  reader_ = std::make_unique<TerminalReader>(
      options_.inFd,
      [this](Bytes bytes) { asio::post(io_, [this, b = std::move(bytes)] { onInput(b); }); },
      [this] { asio::post(io_, [this] { finish(1, "the terminal closed"); }); });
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
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
    if (answer == "yes") co_return true;
    if (answer == "no") co_return false;
    text.str("Please type 'yes' or 'no': ");
  }
}

asio::awaitable<void> Session::watch() {
  asio::steady_timer timer(io_);
  while (!finished_) {
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
    if (finished_) break;
    if (manager_->state().isLive()) {
      if (!transport_->isConnected()) {
        asio::co_spawn(io_, manager_->handleDrop(), asio::detached);
      } else {
        // An empty write tells a closed shell (the remote side ended it) from a lost link.
        auto write = transport_->send(Bytes{});
        auto probe = co_await std::move(write);
        if (!probe && manager_->state().isLive()) {
          if (probe.error().is<TransportError::NoShell>() && transport_->isConnected()) {
            finish(0, "");
            break;
          }
          asio::co_spawn(io_, manager_->handleDrop(), asio::detached);
        }
      }
    }
    if (const auto* gone = std::get_if<ConnectionState::Disconnected>(&manager_->state().value)) {
      finish(1, "connection to " + target_.key() + " lost: " + gone->reason);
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

void Session::onOutput(std::span<const std::uint8_t> chunk) {
  if (finished_) return;
  const auto wall = std::chrono::system_clock::now();
  auto out = awareness_.feed(chunk, steadySeconds(), wall);
  write(out.screen);
  if (out.timelineChanged && keepTimeline_) {
    if (auto saved = saveTimeline(timelineFile_, awareness_.timeline()); !saved) {
      keepTimeline_ = false;
      write("\r\nvesk: " + visibleText(saved.error(), 300) + "\r\n");
    }
  }
}

void Session::onInput(const Bytes& bytes) {
  if (finished_) return;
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

void Session::onState(const ConnectionState& state) {
  if (const auto* r = std::get_if<ConnectionState::Reconnecting>(&state.value)) {
    // The attempt before this one met another host key: retrying cannot help, and the
    // person must hear of it.
    if (r->attempt > 1 && transport_->lastConnectError() == TransportError::hostKeyMismatch()) {
      finish(1, "the host key of " + target_.key() +
                    " changed since the session began: someone may be intercepting the "
                    "connection; stopped reconnecting");
      return;
    }
    write("\x1b]2;vesk: reconnecting to " + visibleText(target_.key(), 200) + " (attempt " +
          std::to_string(r->attempt) + ")\x07");
    titleShown_ = true;
  } else if (state.isLive() && titleShown_) {
    titleShown_ = false;
    write(awareness_.restoreTitle());
  }
}

void Session::waitSignals() {
  signals_->async_wait([this](const std::error_code& ec, int sig) {
    if (ec || finished_) return;
    if (sig == SIGWINCH) {
      const auto [cols, rows] = LocalTerminal::size(options_.outFd);
      asio::co_spawn(io_, manager_->resize(cols, rows), asio::detached);
    } else {
      finish(1, "ended by " + std::string(signalName(sig)));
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

int runConnectSession(const ConnectOptions& options, ConnectTarget target, std::ostream& err) {
  Session session(options, std::move(target), err);
  return session.run();
}

}  // namespace vesk::app
