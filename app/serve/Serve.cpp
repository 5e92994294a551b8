// `vesk serve`: the listening side of the bridge, wired to the hosts, the person and ssh.

#include "serve/Serve.hpp"

#include "common/Paths.hpp"
#include "serve/AgentRequests.hpp"
#include "serve/ApprovalQueue.hpp"
#include "serve/ApprovalStore.hpp"
#include "serve/AuditLog.hpp"
#include "serve/BridgeListener.hpp"
#include "serve/HostsWatch.hpp"
#include "serve/OpenSSHRunner.hpp"
#include "serve/RefusalTally.hpp"
#include "serve/ServeTerminal.hpp"
#include "serve/TokenFile.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <iostream>
#include <memory>
#include <unistd.h>

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly when optimising with
// the sanitizers and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vesk::app {

namespace {

using MCPBridge::Request;
using MCPBridge::Response;

// Wires the listener, saved hosts, approval questions, ssh runner and audit log together on one
// io_context. serveCommand() opens the files, builds the Server, calls start() and then stays in
// io.run(). A request goes from the listener to requests_, which works through references to the
// other members; a refused connection goes to refusals_, whose summaries come back to requests_.
// stop() tells the parts to end, and run() returns once no work is left. One thread runs the
// context, so stopping_ needs no lock.
class Server {
 public:
  // The callbacks capture this, and say() uses questions_, which is built after hosts_, so none of
  // them may run before construction has ended. The output limit applies to head and tail
  // separately: 64 KiB keeps up to 128 KiB of a command's output.
  Server(asio::io_context& io, const ServeOptions& options, ServeTerminal& terminal,
         std::vector<SavedHost> hosts, AuditLog audit)
      : io_(io),
        options_(options),
        terminal_(terminal),
        hosts_(io, options.hostsFile, options.sshConfig, options.sshProgram, std::move(hosts),
               [this](std::string_view text) { say(text); }),
        audit_(std::move(audit)),
        approvals_(options.approvalsFile),
        questions_(
            io.get_executor(), [this](std::string_view text) { write(text); }, options.answerWithin,
            [] { return screen(); }),
        runner_(runtimeDir() / "ssh", options.sshConfig,
                RunLimits{.headBytes = options.outputLimit,
                          .tailBytes = options.outputLimit,
                          .timeLimit = options.timeLimit},
                options.sshProgram),
        requests_(RequestServices{.options = options_,
                                  .hosts = hosts_,
                                  .approvals = approvals_,
                                  .questions = questions_,
                                  .runner = runner_,
                                  .audit = audit_,
                                  .say = [this](std::string_view text) { say(text); },
                                  .columns = [] { return screen().columns; },
                                  .mode = [this] { return mode(); },
                                  .stopping = [this] { return stopping_; }}),
        refusals_(io.get_executor(),
                  [this](const RefusalSummary& summary) { requests_.refused(summary); }),
        signals_(io, SIGINT, SIGTERM, SIGHUP) {}

  std::expected<void, std::string> start() {
    if (auto loaded = approvals_.load(); !loaded) return loaded;
    const std::string socketPath = MCPBridge::socketPath();
    {
      // A second serve must not touch the token of the first.
      asio::local::stream_protocol::socket probe(io_);
      std::error_code error;
      // A successful connect means that someone is listening there. Any error, such as a missing
      // socket file or one left behind with no listener, lets the start go on.
      probe.connect(asio::local::stream_protocol::endpoint(socketPath), error);
      if (!error)
        return std::unexpected("another vesk serve is already answering at " + socketPath);
    }
    // In place before the socket accepts anything.
    auto token = loadOrCreateToken(MCPBridge::tokenPath(), options_.newToken);
    if (!token) return std::unexpected(token.error());
    auto listener = BridgeListener::listen(
        io_.get_executor(), socketPath, std::move(*token), ::geteuid(),
        ListenerHooks{.answer =
                          [this](Request request, Peer peer, std::shared_ptr<Hangup> hangup) {
                            return requests_.answer(std::move(request), peer, std::move(hangup));
                          },
                      .refused = [this](const Peer& peer,
                                        std::string_view why) { refusals_.refused(peer, why); }});
    if (!listener) return std::unexpected(listener.error());
    listener_ = std::move(*listener);
    // One wait is enough, as stop() acts only once. Cancelling the wait also calls the handler,
    // with an error, which must not count as a signal.
    signals_.async_wait([this](std::error_code error, int) {
      if (!error) stop();
    });
    // The coroutines are only queued here; they first run inside io.run(), after start() has
    // returned.
    asio::co_spawn(io_, listener_->run(), asio::detached);
    asio::co_spawn(io_, hosts_.run(), asio::detached);
    // Without key input there is nobody to answer, and mode() then turns ask into no.
    if (terminal_.keys()) {
      asio::co_spawn(io_,
                     terminal_.readKeys(
                         io_,
                         [this](char key, ServeTerminal::Clock::time_point at) {
                           questions_.keyPressed(key, at);
                         },
                         [this] {
                           say("vesk: the terminal's input is gone; stopping\n");
                           stop();
                         }),
                     asio::detached);
    }

    std::string banner;
    banner += "vesk serve " + std::string(VESK_VERSION) +
              ": the Pelorand application side that vesk-mcp talks to\n";
    banner += "  socket:    " + socketPath + " (token in " + MCPBridge::tokenPath() + ")\n";
    banner += "  hosts:     " + std::to_string(hosts_.current()->hosts.size()) + " from " +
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
    // If this write fails, stop() runs before start() returns. The start still counts as a
    // success, and io.run() then only lets the queued work end.
    say(banner);
    return {};
  }

  void stop() {
    if (stopping_) return;
    // Set before the steps below, because a callback from them may write to a lost terminal, and
    // write() would otherwise call stop() again.
    stopping_ = true;
    if (listener_) listener_->stop();
    // Hands over refusals still waiting for the timer and cancels it, so that it does not hold up
    // io.run().
    refusals_.flush();
    questions_.withdrawAll();
    runner_.stopAll();
    hosts_.stop();
    std::error_code ignored;
    // A pending signal wait counts as work, and io.run() would not return while it is left.
    signals_.cancel(ignored);
    terminal_.stopReading();
  }

 private:
  // Worked out on each call, so it follows the terminal's present state; yes and no pass through
  // unchanged.
  ApproveMode mode() const {
    if (options_.approve == ApproveMode::ask && !terminal_.keys()) return ApproveMode::no;
    return options_.approve;
  }

  static Screen screen() {
    const auto [columns, rows] = LocalTerminal::size(STDOUT_FILENO);
    return Screen{static_cast<std::size_t>(columns), static_cast<std::size_t>(rows)};
  }

  void write(std::string_view text) {
    if (!terminal_.write(text) && !stopping_) {
      // Nobody can see the questions any more: stop rather than serve blind.
      stop();
    }
  }

  // A line that is not the question: the question shown goes below it again.
  void say(std::string_view text) {
    write(text);
    questions_.otherLinesShown();
  }

  // Members are built in this order and destroyed in reverse. requests_ refers to hosts_, audit_,
  // approvals_, questions_ and runner_, so it must stay below them.
  asio::io_context& io_;
  const ServeOptions& options_;
  ServeTerminal& terminal_;
  HostsWatch hosts_;
  AuditLog audit_;
  ApprovalStore approvals_;
  ApprovalQueue questions_;
  OpenSSHRunner runner_;
  AgentRequests requests_;
  RefusalTally refusals_;
  asio::signal_set signals_;
  // Null until start() has a listening socket, hence the check in stop().
  std::unique_ptr<BridgeListener> listener_;
  bool stopping_ = false;
};

}  // namespace

// Both files are opened before the terminal is borrowed, so these early failures can print and
// return with nothing to restore.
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
  // A write to a vanished terminal or a closed pipe, or past a file size limit, must fail,
  // not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // Run by this thread alone, which gives OpenSSHRunner the single serial executor it needs. It is
  // declared before the terminal and the server, so it outlives both.
  asio::io_context io(1);
  ServeTerminal terminal(options.approve == ApproveMode::ask);
  // The socket answers as soon as the file is read; ssh -G is asked meanwhile (HostsWatch).
  Server server(io, options, terminal, std::move(*loaded), std::move(*audit));
  if (auto started = server.start(); !started) {
    // The terminal goes back to its own mode first, so the error is printed on an ordinary screen.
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
