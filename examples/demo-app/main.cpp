// vesk-demo-app: a stand-in for the application side of the bridge. It serves the hosts of a
// JSON file (all of them this machine), decides with the command policy, asks on the
// terminal (or declines without one) and runs allowed commands with /bin/sh -c in a scratch
// directory. Every step is told on standard error.
//
//   vesk-demo-app [--hosts FILE] [--approve ask|yes|no] [--time-limit SECONDS]
//
// --approve yes / no answers every question without asking (for scripted sessions); the
// default asks when standard input is a terminal and declines otherwise.

#include "BridgeServer.hpp"
#include "DemoHosts.hpp"
#include "ShellRunner.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using namespace vesk;

enum class ApproveMode { ask, yes, no };

// Builds the whole line first, so that it is handed over in a single write.
void say(const std::string& text) {
  const std::string line = "[app] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Returns the exit status for a bad command line, so main can return the call directly. Failures
// at run time give 1 instead.
int usage() {
  std::fputs("usage: vesk-demo-app [--hosts FILE] [--approve ask|yes|no] [--time-limit SECONDS]\n",
             stderr);
  return 2;
}

// Asks on the terminal; one question at a time, since there is one person to answer.
class TerminalQuestion {
 public:
  TerminalQuestion(asio::io_context& io, ApproveMode mode) : io_(io), mode_(mode) {}

  // Settles the cases that need no typing first: a scripted answer, then no terminal, then a
  // question already open. Each path that cannot get an answer declines. The request is held by
  // reference across the wait, so the caller must keep it alive until the answer comes.
  asio::awaitable<bool> ask(const MCPBridge::Request& request, CommandRisk risk) {
    say("the agent asks to run '" + request.command.value_or("") + "' on " +
        request.host.value_or("") + " (risk: " + std::string(toString(risk)) + ")");
    if (mode_ == ApproveMode::yes) {
      say("  approved (scripted answer)");
      co_return true;
    }
    if (mode_ == ApproveMode::no) {
      say("  declined (scripted answer)");
      co_return false;
    }
    if (!::isatty(STDIN_FILENO)) {
      say("  no terminal to ask on: declined");
      co_return false;
    }
    // Another connection can get here while the read below is suspended. A plain bool is enough,
    // because main runs the io_context on one thread.
    if (busy_) {
      say("  another question is open: declined");
      co_return false;
    }
    busy_ = true;
    std::fputs("[app]   Allow it? [y/N] ", stderr);
    std::fflush(stderr);
    // Asio makes the descriptor non-blocking, which the terminal's other users share.
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    std::string answer;
    std::error_code error;
    {
      // The descriptor object closes what it owns at the end of this block; a duplicate keeps
      // standard input itself open for the next question.
      asio::posix::stream_descriptor input(io_, ::dup(STDIN_FILENO));
      // The buffer holds at most 256 bytes. A longer line without a newline ends in an error,
      // which counts as a no.
      co_await asio::async_read_until(input, asio::dynamic_buffer(answer, 256), '\n',
                                      asio::redirect_error(asio::use_awaitable, error));
    }
    if (flags >= 0) ::fcntl(STDIN_FILENO, F_SETFL, flags);
    busy_ = false;
    // Only the first character counts: "y" and "Yes" approve, while an empty line, " y" or end of
    // input declines.
    const bool yes = !error && !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
    say(yes ? "  approved" : "  declined");
    co_return yes;
  }

 private:
  asio::io_context& io_;
  ApproveMode mode_;
  bool busy_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string hostsPath = VESK_DEMO_HOSTS;
  ApproveMode mode = ApproveMode::ask;
  demo::ShellLimits limits;
  // Requiring i + 1 < argc sends an option that lacks its value to the usage message. When options
  // repeat, the last one wins.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--hosts" && i + 1 < argc) {
      hostsPath = argv[++i];
    } else if (arg == "--approve" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (value == "ask")
        mode = ApproveMode::ask;
      else if (value == "yes")
        mode = ApproveMode::yes;
      else if (value == "no")
        mode = ApproveMode::no;
      else
        return usage();
    } else if (arg == "--time-limit" && i + 1 < argc) {
      // atoi gives 0 for text that does not start with a number, so "abc" is refused along with
      // zero and negative limits.
      const int seconds = std::atoi(argv[++i]);
      if (seconds <= 0) return usage();
      limits.timeLimit = std::chrono::seconds(seconds);
    } else {
      return usage();
    }
  }

  const auto hosts = demo::loadHosts(hostsPath);
  if (!hosts) {
    say("cannot read the hosts: " + hosts.error());
    return 1;
  }

  // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
  // real path.
  std::string scratchPattern =
      (std::filesystem::temp_directory_path() / "vesk-demo-XXXXXX").string();
  if (::mkdtemp(scratchPattern.data()) == nullptr) {
    say("cannot create a scratch directory");
    return 1;
  }
  const std::filesystem::path scratch = scratchPattern;

  asio::io_context io;
  TerminalQuestion question(io, mode);
  // These callbacks capture main's locals by reference: the hosts, the question, the limits and
  // the scratch path. They must all outlive io.run(), and the host list must not change, since
  // findHost returns pointers into it.
  demo::BridgeOperations operations{
      .listHosts =
          [&] {
            std::vector<MCPBridge::Host> list;
            for (const auto& saved : *hosts) list.push_back(saved.host);
            return list;
          },
      .policyFor = [&](const std::string& host,
                       const std::string&) -> std::optional<MCPBridgeHandler::HostPolicy> {
        // The demo's hosts are told apart by name; the user does not change the policy.
        const auto* saved = demo::findHost(*hosts, host);
        // An unknown name and a host name shared by several entries both end here, with no policy.
        if (saved == nullptr) return std::nullopt;
        return MCPBridgeHandler::HostPolicy{saved->host.tier, saved->rules};
      },
      .approve = [&](const MCPBridge::Request& request,
                     CommandRisk risk) { return question.ask(request, risk); },
      .execute = [&](const MCPBridge::Request& request)
          -> asio::awaitable<std::expected<std::string, MCPBridgeHandler::ExecutionError>> {
        // The request must carry both a host and a command here, as both optionals are
        // dereferenced unchecked.
        if (demo::findHost(*hosts, *request.host) == nullptr) {
          co_return std::unexpected(
              MCPBridgeHandler::ExecutionError{"no saved host is named '" + *request.host + "'"});
        }
        say("running '" + *request.command + "' on " + *request.host + " (here, in " +
            scratch.string() + ")");
        // An asio awaitable is lazy: the shell starts at the co_await, not at this call. It is
        // also move-only, hence the std::move.
        auto running = demo::runShell(*request.command, scratch, limits);
        co_return co_await std::move(running);
      },
      .answered =
          [](const MCPBridge::Request& request, const MCPBridge::Response& response) {
            // A listing is reported by its host count. Other requests are reported by outcome,
            // with a missing one shown as an error.
            if (request.method == MCPBridge::Method::listHosts) {
              say("listed " + std::to_string(response.hosts ? response.hosts->size() : 0) +
                  " hosts");
            } else {
              say("'" + request.command.value_or("") + "' on " + request.host.value_or("") + ": " +
                  std::string(
                      MCPBridge::toString(response.outcome.value_or(MCPBridge::Outcome::error))));
            }
          },
      .refused = [](std::string_view why) { say("refused a connection: " + std::string(why)); },
  };

  const std::string socketPath = MCPBridge::socketPath();
  const std::string tokenPath = MCPBridge::tokenPath();
  // Listening comes before the token file is written. If another process already holds the socket,
  // this fails first and leaves that process's token file alone.
  auto server = demo::BridgeServer::listen(io, socketPath, demo::newToken(), operations);
  int status = 0;
  if (!server) {
    say(server.error());
    status = 1;
  } else if (!demo::writeTokenFile(tokenPath, (*server)->token())) {
    say("cannot write the token file " + tokenPath);
    status = 1;
  } else {
    asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
    // Stopping the context makes io.run() return, so the cleanup below still happens. The signals'
    // default action would end the process with its files left behind.
    signals.async_wait([&](std::error_code, int) { io.stop(); });
    ::signal(SIGPIPE, SIG_IGN);
    // Only queues the accept loop; it begins once io.run() is called.
    asio::co_spawn(io, (*server)->run(), asio::detached);
    say("listening at " + socketPath + " with " + std::to_string(hosts->size()) +
        " hosts; token in " + tokenPath);
    io.run();
    say("stopped");
  }
  // Also covers a failed token write, when the socket already exists. Without a server, both paths
  // may belong to another process and are left in place.
  if (server) {
    ::unlink(socketPath.c_str());
    ::unlink(tokenPath.c_str());
  }
  // Failure to remove the scratch directory does not change the exit status.
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return status;
}
