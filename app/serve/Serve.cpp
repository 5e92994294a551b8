// `vesk serve`: the listening side of the bridge, wired to the hosts, the person and ssh.

#include "serve/Serve.hpp"

#include "common/Files.hpp"
#include "common/LocalTerminal.hpp"
#include "common/Paths.hpp"
#include "common/VisibleText.hpp"
#include "hosts/HostLookup.hpp"
#include "serve/ApprovalQueue.hpp"
#include "serve/ApprovalStore.hpp"
#include "serve/AuditLog.hpp"
#include "serve/BridgeListener.hpp"
#include "serve/OpenSSHRunner.hpp"
#include "serve/TokenFile.hpp"
#include <vesk/core/MCPBridgeHandler.hpp>
#include <vesk/core/PointInTime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vesk::app {

namespace {

using Clock = std::chrono::steady_clock;
using MCPBridge::Outcome;
using MCPBridge::Request;
using MCPBridge::Response;
using MCPBridgeHandler::Approval;
using MCPBridgeHandler::ExecutionError;

// How often the hosts file is looked at for changes.
constexpr std::chrono::seconds kHostsPoll{1};

// The saved hosts as loaded, with what list_hosts shows for each, in the same order. A
// request keeps the set it started with, so a reload never changes a command mid-way.
struct HostSet {
  std::vector<SavedHost> hosts;
  std::vector<MCPBridge::Host> shown;
};

// The identity of the hosts file's content on disk, to notice edits.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStamp stampOf(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return {};
  return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

std::string clockText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
  return buffer;
}

// The person's terminal: lines out on standard output, single keys in from standard input
// (signals still work), given back as it was on every way out.
class Terminal {
 public:
  explicit Terminal(bool keys) {
    if (keys) keys_ = !borrowed_.begin(STDIN_FILENO, STDOUT_FILENO, LocalTerminal::Mode::keys);
  }

  bool keys() const { return keys_; }

  void restore() {
    LocalTerminal::restore();
    keys_ = false;
  }

  // False once the terminal is gone (the write failed).
  bool write(std::string_view text) { return writeAll(STDOUT_FILENO, text).has_value(); }

 private:
  LocalTerminal borrowed_;
  bool keys_ = false;
};

class Server {
 public:
  Server(asio::io_context& io, const ServeOptions& options, Terminal& terminal,
         std::shared_ptr<const HostSet> hosts, AuditLog audit)
      : io_(io),
        options_(options),
        terminal_(terminal),
        hosts_(std::move(hosts)),
        stamp_(stampOf(options.hostsFile)),
        audit_(std::move(audit)),
        approvals_(options.approvalsFile),
        questions_(
            io.get_executor(), [this](std::string_view text) { say(text); }, options.answerWithin),
        runner_(runtimeDir() / "ssh", options.sshConfig,
                RunLimits{.headBytes = options.outputLimit,
                          .tailBytes = options.outputLimit,
                          .timeLimit = options.timeLimit},
                options.sshProgram),
        watch_(io),
        signals_(io, SIGINT, SIGTERM, SIGHUP) {}

  std::expected<void, std::string> start() {
    if (auto loaded = approvals_.load(); !loaded) return loaded;
    const std::string socketPath = MCPBridge::socketPath();
    {
      // A second serve must not touch the token of the first.
      asio::local::stream_protocol::socket probe(io_);
      std::error_code error;
      probe.connect(asio::local::stream_protocol::endpoint(socketPath), error);
      if (!error)
        return std::unexpected("another vesk serve is already answering at " + socketPath);
    }
    // In place before the socket accepts anything.
    auto token = loadOrCreateToken(MCPBridge::tokenPath(), options_.newToken);
    if (!token) return std::unexpected(token.error());
    auto listener = BridgeListener::listen(
        io_.get_executor(), socketPath, std::move(*token), ::geteuid(),
        ListenerHooks{
            .answer =
                [this](Request request, Peer peer, std::shared_ptr<Hangup> hangup) {
                  return answer(std::move(request), peer, std::move(hangup));
                },
            .refused = [this](const Peer& peer, std::string_view why) { refused(peer, why); }});
    if (!listener) return std::unexpected(listener.error());
    listener_ = std::move(*listener);
    signals_.async_wait([this](std::error_code error, int) {
      if (!error) stop();
    });
    asio::co_spawn(io_, listener_->run(), asio::detached);
    asio::co_spawn(io_, watchHosts(), asio::detached);
    if (terminal_.keys()) asio::co_spawn(io_, readKeys(), asio::detached);

    std::string banner;
    banner += "vesk serve " + std::string(VESK_VERSION) +
              ": the Pelorand application side that vesk-mcp talks to\n";
    banner += "  socket:    " + socketPath + " (token in " + MCPBridge::tokenPath() + ")\n";
    banner += "  hosts:     " + std::to_string(hosts_->hosts.size()) + " from " +
              options_.hostsFile.string() + "\n";
    banner += "  audit log: " + options_.auditFile.string() + "\n";
    switch (mode()) {
      case ApproveMode::ask:
        banner += "  approval:  asked here: y once, s this session, a always, n no\n";
        break;
      case ApproveMode::no:
        banner +=
            "  approval:  nobody to ask here; every command that needs approval is declined\n";
        break;
      case ApproveMode::yes:
        banner += "  WARNING:   --approve yes: every command that needs approval runs unasked\n";
        break;
    }
    say(banner);
    return {};
  }

  void stop() {
    if (stopping_) return;
    stopping_ = true;
    if (listener_) listener_->stop();
    questions_.withdrawAll();
    runner_.stopAll();
    watch_.cancel();
    std::error_code ignored;
    signals_.cancel(ignored);
    if (keys_) {
      keys_->cancel(ignored);
      keys_->close(ignored);
    }
  }

 private:
  ApproveMode mode() const {
    if (options_.approve == ApproveMode::ask && !terminal_.keys()) return ApproveMode::no;
    return options_.approve;
  }

  void say(std::string_view text) {
    if (!terminal_.write(text) && !stopping_) {
      // Nobody can see the questions any more: stop rather than serve blind.
      stop();
    }
  }

  void refused(const Peer& peer, std::string_view why) {
    say("[" + clockText() + "] refused a connection from pid " + std::to_string(peer.pid) + ": " +
        std::string(why) + "\n");
    AuditEntry entry;
    entry.time = std::chrono::system_clock::now();
    entry.peerPid = peer.pid;
    entry.peerUid = peer.uid;
    entry.decision = "refused";
    entry.approval = "refused";
    entry.reason = std::string(why);
    record(entry);
  }

  void record(const AuditEntry& entry) {
    if (auto written = audit_.append(entry); !written) {
      say("vesk: cannot write the audit log: " + written.error() + "\n");
    }
  }

  asio::awaitable<Response> answer(Request request, Peer peer, std::shared_ptr<Hangup> hangup) {
    const auto started = Clock::now();
    const auto hosts = hosts_;
    AuditEntry entry;
    entry.time = std::chrono::system_clock::now();
    entry.peerPid = peer.pid;
    entry.peerUid = peer.uid;
    entry.clientPID = request.clientPID;
    entry.method = std::string(MCPBridge::toString(request.method));
    entry.host = request.host;
    entry.user = request.user;
    entry.command = request.command;

    const auto finish = [&](Response response) {
      entry.outcome =
          response.outcome
              ? std::optional<std::string>(std::string(MCPBridge::toString(*response.outcome)))
              : std::nullopt;
      entry.durationSeconds = std::chrono::duration<double>(Clock::now() - started).count();
      record(entry);
      if (request.method == MCPBridge::Method::run) {
        say("[" + clockText() + "] " + visibleText(request.host.value_or("")) + ": " +
            visibleText(request.command.value_or("")) + "  -> " +
            std::string(MCPBridge::toString(response.outcome.value_or(Outcome::error))) +
            (entry.exitStatus ? " (exit " + std::to_string(*entry.exitStatus) + ")" : "") +
            (entry.approval ? ", " + *entry.approval : "") + "\n");
      }
      return response;
    };

    std::optional<std::size_t> index;
    if (request.method == MCPBridge::Method::run && request.host && request.command &&
        !request.command->empty()) {
      const auto lookup = findHost(hosts->hosts, *request.host, hosts->shown);
      if (lookup.kind != HostLookup::Kind::found) {
        // Never a question, never ssh: the agent is told which names to use.
        entry.decision = "refused";
        entry.approval = "refused";
        entry.reason = lookup.kind == HostLookup::Kind::unknown ? "unknown host" : "ambiguous host";
        co_return finish(Response{request.id, std::nullopt, Outcome::error,
                                  unknownHostText(hosts->hosts, *request.host, lookup)});
      }
      index = lookup.index;
      const auto& saved = hosts->hosts[*index];
      entry.risk = std::string(toString(CommandClassifier::classify(*request.command)));
      const auto decision = AgentPolicy::decide(*request.command, saved.tier, saved.rules);
      // The decision's word alone: the risk has a member of its own.
      const std::string word = toString(decision);
      entry.decision = word.substr(0, word.find('('));
      if (entry.decision == "allow") entry.approval = "auto";
    }

    auto listHosts = [hosts] { return hosts->shown; };
    auto policyFor = [hosts, index](
                         const std::string&,
                         const std::string&) -> std::optional<MCPBridgeHandler::HostPolicy> {
      if (!index) return std::nullopt;
      const auto& saved = hosts->hosts[*index];
      return MCPBridgeHandler::HostPolicy{saved.tier, saved.rules};
    };
    auto approve = [this, hosts, index, hangup, &entry](
                       const Request& asked, CommandRisk risk) -> asio::awaitable<Approval> {
      auto asking = approve_(asked, risk, hosts, *index, hangup, entry);
      co_return co_await std::move(asking);
    };
    auto execute =
        [this, hosts, index, &entry](
            const Request& asked) -> asio::awaitable<std::expected<std::string, ExecutionError>> {
      auto running = execute_(asked, hosts, index, entry);
      co_return co_await std::move(running);
    };
    auto answering =
        MCPBridgeHandler::handleWithReasons(request, std::move(listHosts), std::move(policyFor),
                                            std::move(approve), std::move(execute));
    Response response = co_await std::move(answering);
    co_return finish(std::move(response));
  }

  asio::awaitable<Approval> approve_(const Request& request, CommandRisk risk,
                                     std::shared_ptr<const HostSet> hosts, std::size_t index,
                                     std::shared_ptr<Hangup> hangup, AuditEntry& entry) {
    const auto& saved = hosts->hosts[index];
    const auto& shown = hosts->shown[index];
    const std::string& command = *request.command;
    const std::string& host = *request.host;
    if (mode() == ApproveMode::yes) {
      entry.approval = "once";
      entry.reason = "--approve yes";
      co_return Approval{true, std::nullopt};
    }
    // A stored approval never reaches a dangerous command: those are approved once only.
    if (risk != CommandRisk::dangerous && approvals_.approved(saved.name, command)) {
      entry.approval = "stored";
      co_return Approval{true, std::nullopt};
    }
    if (mode() == ApproveMode::no) {
      entry.approval = "nobodyToAsk";
      co_return Approval{false, "Nobody is at vesk serve to approve '" + command + "' on " + host +
                                    ", so it was not run."};
    }
    const std::string user = request.user && !request.user->empty() ? *request.user : shown.user;
    auto asking = questions_.ask(
        Question{saved.name, user + "@" + saved.address + ":" + std::to_string(shown.port),
                 saved.tier, risk, command},
        hangup);
    const Answer answer = co_await std::move(asking);
    entry.approval = std::string(toString(answer));
    switch (answer) {
      case Answer::once:
        co_return Approval{true, std::nullopt};
      case Answer::session:
        approvals_.approveForSession(saved.name, command);
        co_return Approval{true, std::nullopt};
      case Answer::always:
        if (auto stored = approvals_.approveAlways(saved.name, command); !stored) {
          say("vesk: the approval holds for this session only: " + stored.error() + "\n");
        }
        co_return Approval{true, std::nullopt};
      case Answer::declined:
        co_return Approval{false, std::nullopt};
      case Answer::timedOut:
        co_return Approval{
            false, "No answer came within " +
                       std::to_string(
                           std::chrono::duration_cast<std::chrono::seconds>(options_.answerWithin)
                               .count()) +
                       " s, so '" + command + "' was not run on " + host + "."};
      case Answer::withdrawn:
        co_return Approval{false, "The question was withdrawn before anyone answered, so '" +
                                      command + "' was not run on " + host + "."};
    }
    co_return Approval{};
  }

  asio::awaitable<std::expected<std::string, ExecutionError>> execute_(
      const Request& request, std::shared_ptr<const HostSet> hosts,
      std::optional<std::size_t> index, AuditEntry& entry) {
    // A second guard: nothing but a saved host ever reaches ssh.
    if (!index || *index >= hosts->hosts.size() || stopping_) {
      co_return std::unexpected(
          ExecutionError{"no saved host is named '" + request.host.value_or("") + "'"});
    }
    const auto& saved = hosts->hosts[*index];
    RemoteTarget target{saved.address, saved.user, saved.port};
    if (request.user && !request.user->empty()) target.user = *request.user;
    auto running = runner_.run(std::move(target), *request.command);
    auto result = co_await std::move(running);
    if (!result) co_return std::unexpected(result.error());
    entry.exitStatus = result->exitStatus;
    entry.outputBytes = result->outputBytes;
    co_return std::move(result->output);
  }

  asio::awaitable<void> watchHosts() {
    while (!stopping_) {
      watch_.expires_after(kHostsPoll);
      std::error_code error;
      co_await watch_.async_wait(asio::redirect_error(asio::use_awaitable, error));
      if (stopping_) co_return;
      const FileStamp now = stampOf(options_.hostsFile);
      if (now == stamp_) continue;
      stamp_ = now;
      auto loaded = loadHostsFile(options_.hostsFile);
      if (!loaded) {
        say("[" + clockText() + "] " + loaded.error() + "\n    keeping the " +
            std::to_string(hosts_->hosts.size()) + " hosts loaded before\n");
        continue;
      }
      auto next = std::make_shared<HostSet>();
      next->hosts = std::move(*loaded);
      {
        // ssh -G may take seconds for a host: asked off the thread that serves the agents.
        asio::steady_timer done(io_, asio::steady_timer::time_point::max());
        std::thread asking([this, next, &done] {
          next->shown = bridgeHosts(next->hosts, options_.sshConfig, options_.sshProgram);
          asio::post(io_, [&done] { done.cancel(); });
        });
        std::error_code ignored;
        co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        asking.join();
      }
      if (stopping_) co_return;
      hosts_ = std::move(next);
      say("[" + clockText() + "] reloaded " + options_.hostsFile.string() + ": " +
          std::to_string(hosts_->hosts.size()) + " hosts\n");
    }
  }

  asio::awaitable<void> readKeys() {
    keys_.emplace(io_, ::dup(STDIN_FILENO));
    std::array<char, 64> buffer{};
    for (;;) {
      std::error_code error;
      const std::size_t n = co_await keys_->async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      if (stopping_) co_return;
      if (error) {
        // The terminal is gone (end of input or an error): nobody can answer any more.
        say("vesk: the terminal's input is gone; stopping\n");
        stop();
        co_return;
      }
      const auto at = Clock::now();
      for (std::size_t i = 0; i < n; ++i) questions_.keyPressed(buffer[i], at);
    }
  }

  asio::io_context& io_;
  const ServeOptions& options_;
  Terminal& terminal_;
  std::shared_ptr<const HostSet> hosts_;
  FileStamp stamp_;
  AuditLog audit_;
  ApprovalStore approvals_;
  ApprovalQueue questions_;
  OpenSSHRunner runner_;
  asio::steady_timer watch_;
  asio::signal_set signals_;
  std::unique_ptr<BridgeListener> listener_;
  std::optional<asio::posix::stream_descriptor> keys_;
  bool stopping_ = false;
};

}  // namespace

int serveCommand(const ServeOptions& options) {
  auto loaded = loadHostsFile(options.hostsFile);
  if (!loaded) {
    std::cerr << "vesk: " << loaded.error() << "\n";
    return 1;
  }
  auto audit = AuditLog::open(options.auditFile);
  if (!audit) {
    std::cerr << "vesk: " << audit.error() << "\n";
    return 1;
  }
  auto hosts = std::make_shared<HostSet>();
  hosts->shown = bridgeHosts(*loaded, options.sshConfig, options.sshProgram);
  hosts->hosts = std::move(*loaded);

  // A write to a vanished terminal or a closed pipe must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  Terminal terminal(options.approve == ApproveMode::ask);
  Server server(io, options, terminal, std::move(hosts), std::move(*audit));
  if (auto started = server.start(); !started) {
    terminal.restore();
    std::cerr << "vesk: " << started.error() << "\n";
    return 1;
  }
  // Runs until stop() has let every connection, question and command end.
  io.run();
  terminal.restore();
  return 0;
}

}  // namespace vesk::app
