// `vesk connect`: the command line, and the checks before a session starts.

#include "connect/Connect.hpp"

#include <vesk/core/TmuxSession.hpp>

#include <iostream>
#include <memory>
#include <unistd.h>

namespace vesk::app {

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
  return runConnectSession(options, std::move(*target), err);
}

void addConnectCommand(CLI::App& app, int& status) {
  struct Parsed {
    ConnectOptions connect;
    std::string tmuxName = std::string(TmuxSession::defaultName);
    bool noTmux = false;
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
}

}  // namespace vesk::app
