// `vesk connect` and `vesk timeline`.

#include "connect/Connect.hpp"

#include "common/Files.hpp"
#include "common/LocalTerminal.hpp"
#include "common/Paths.hpp"
#include "common/VisibleText.hpp"
#include "connect/ConnectAwareness.hpp"
#include "connect/ConnectInput.hpp"
#include "connect/Timeline.hpp"
#include "hosts/HostsFile.hpp"
#include "hosts/RemoteHost.hpp"
#include <vesk/core/SessionManager.hpp>
#include <vesk/core/TmuxSession.hpp>
#include <vesk/ssh/LibsshTransport.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <poll.h>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace vesk::app {

namespace fs = std::filesystem;

std::string ConnectTarget::key() const {
  const bool v6 = host.find(':') != std::string::npos;
  return user + "@" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string attachLine(std::string_view tmuxName) {
  std::string linkName;
  for (const char c : tmuxName) {
    linkName += std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' ? c : '_';
  }
  const std::string link = "\"$HOME/.cache/vesk/tty-" + linkName + "\"";
  return " mkdir -p \"$HOME/.cache/vesk\" 2>/dev/null; ln -sfn \"$(tty)\" " + link +
         " 2>/dev/null; export PELORAND_TTY=" + link + "; " +
         std::string(TmuxSession::availabilityProbe) + " && exec " +
         TmuxSession::attachCommand(tmuxName);
}

std::expected<ConnectTarget, std::string> resolveTarget(std::string_view given,
                                                        const LoginOptions& login) {
  auto config = resolveHost(given, HostOptions{login, {}});
  if (!config) return std::unexpected(config.error());
  return ConnectTarget{config->host, config->port, config->username};
}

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

// Reads the terminal on a thread of its own, so that the terminal's file description never
// becomes non-blocking (it is shared with the shell that started us, and with our output).
class TerminalReader {
 public:
  using Sink = std::function<void(Bytes)>;
  using End = std::function<void()>;

  TerminalReader(int fd, Sink sink, End end) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this, fd, sink = std::move(sink), end = std::move(end)] {
      std::uint8_t buffer[4096];
      for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          end();
          return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          end();
          return;
        }
        sink(Bytes(buffer, buffer + n));
      }
    });
  }
  ~TerminalReader() {
    if (thread_.joinable()) {
      const char one = 1;
      [[maybe_unused]] const auto n = ::write(wake_[1], &one, 1);
      thread_.join();
    }
    for (const int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  TerminalReader(const TerminalReader&) = delete;
  TerminalReader& operator=(const TerminalReader&) = delete;

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The session's transport, remembering how the last connect failed: SessionManager counts
// every failed reconnect alike, but a changed host key must stop the session at once.
class WatchedTransport final : public SSHTransport {
 public:
  explicit WatchedTransport(std::shared_ptr<LibsshTransport> inner) : inner_(std::move(inner)) {}

  LibsshTransport& inner() { return *inner_; }
  // Stops the connection's thread; afterwards nothing may call this transport.
  void shutdown() { inner_.reset(); }
  const std::optional<TransportError>& lastConnectError() const { return lastConnectError_; }

  bool isConnected() const override { return inner_->isConnected(); }
  const OutputHandler& onOutput() const override { return inner_->onOutput(); }
  void setOnOutput(OutputHandler handler) override { inner_->setOnOutput(std::move(handler)); }
  asio::awaitable<std::expected<void, TransportError>> connect(SSHConfig config) override {
    auto op = inner_->connect(std::move(config));
    auto result = co_await std::move(op);
    if (result) {
      lastConnectError_.reset();
    } else {
      lastConnectError_ = result.error();
    }
    co_return result;
  }
  asio::awaitable<void> disconnect() override { return inner_->disconnect(); }
  asio::awaitable<std::expected<void, TransportError>> openShell(std::string termType,
                                                                 std::int64_t cols,
                                                                 std::int64_t rows) override {
    return inner_->openShell(std::move(termType), cols, rows);
  }
  asio::awaitable<std::expected<void, TransportError>> send(Bytes data) override {
    return inner_->send(std::move(data));
  }
  asio::awaitable<std::expected<void, TransportError>> resize(std::int64_t cols,
                                                              std::int64_t rows) override {
    return inner_->resize(cols, rows);
  }
  asio::awaitable<std::expected<std::optional<SFTPEntry>, TransportError>> stat(
      std::string path) override {
    return inner_->stat(std::move(path));
  }
  asio::awaitable<std::expected<std::vector<SFTPEntry>, TransportError>> list(
      std::string path) override {
    return inner_->list(std::move(path));
  }
  using SSHTransport::upload;
  asio::awaitable<std::expected<void, TransportError>> upload(Bytes data, std::string path,
                                                              bool resume,
                                                              Progress progress) override {
    return inner_->upload(std::move(data), std::move(path), resume, std::move(progress));
  }
  asio::awaitable<std::expected<Bytes, TransportError>> download(std::string path,
                                                                 Progress progress) override {
    return inner_->download(std::move(path), std::move(progress));
  }

 private:
  std::shared_ptr<LibsshTransport> inner_;
  std::optional<TransportError> lastConnectError_;
};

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

int connectCommand(const ConnectOptions& options, std::ostream& err) {
  auto target = resolveTarget(options.host, options.login);
  if (!target) {
    err << "vesk: " << target.error() << "\n";
    return 1;
  }
  if (::isatty(options.inFd) == 0) {
    err << "vesk: connect needs a terminal on standard input\n";
    return 1;
  }
  Session session(options, std::move(*target), err);
  return session.run();
}

void addConnectCommands(CLI::App& app, int& status) {
  struct Parsed {
    ConnectOptions connect;
    std::string tmuxName = std::string(TmuxSession::defaultName);
    bool noTmux = false;
    std::string timelineHost;
    LoginOptions timelineLogin = defaultLoginOptions();
  };
  auto parsed = std::make_shared<Parsed>();
  parsed->connect.login = defaultLoginOptions();

  auto* connect = app.add_subcommand(
      "connect",
      "An SSH terminal session that survives network drops without losing a keystroke and "
      "tells you when the coding agent in it has finished or needs you. Enter ~ . ends it, "
      "~? lists the escapes.");
  connect
      ->add_option("host", parsed->connect.host,
                   "A saved host, an ~/.ssh/config alias, or [user@]host[:port]")
      ->required();
  addLoginOptions(*connect, parsed->connect.login);
  connect
      ->add_option("--tmux-name", parsed->tmuxName,
                   "The tmux session to run in where the host has tmux")
      ->capture_default_str();
  connect->add_flag("--no-tmux", parsed->noTmux, "Run the shell without tmux");
  connect
      ->add_option("--max-attempts", parsed->connect.maxAttempts, "Reconnect attempts after a drop")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1000000}))
      ->capture_default_str();
  connect->final_callback([parsed, &status] {
    auto options = parsed->connect;
    if (!parsed->noTmux) options.tmuxName = parsed->tmuxName;
    status = connectCommand(options, std::cerr);
  });

  auto* timeline = app.add_subcommand(
      "timeline",
      "The coding agents' tasks in vesk connect sessions to HOST: start, duration "
      "and prompt");
  timeline
      ->add_option("host", parsed->timelineHost,
                   "A saved host, an ~/.ssh/config alias, or [user@]host[:port]")
      ->required();
  addLoginOptions(*timeline, parsed->timelineLogin, LoginOptionSet::lookup);
  timeline->final_callback([parsed, &status] {
    const auto target = resolveTarget(parsed->timelineHost, parsed->timelineLogin);
    if (!target) {
      std::cerr << "vesk: " << target.error() << "\n";
      status = 1;
      return;
    }
    status = timelineCommand(target->key(), std::cout, std::cerr);
  });
}

}  // namespace vesk::app
