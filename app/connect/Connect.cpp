// `vesk connect`: the command line, and the checks before a session starts.

#include "connect/Connect.hpp"

#include "common/Duration.hpp"
#include "connect/RemoteCommand.hpp"
#include <vesk/core/TmuxSession.hpp>

#include <iostream>
#include <memory>
#include <unistd.h>

namespace vesk::app {

// Turns the parsed `connect` command line into a running session or a single remote command.
// Registration keeps the parsed values in a shared object, the final callback completes the
// options from them, and the exit status comes back through the caller's variable. A command whose
// input is not a terminal leaves before the route is resolved here; everything else needs a
// resolved route and a terminal. Failures found here give commandFailed when there is a command,
// otherwise 1.
int connectCommand(const ConnectOptions& options, std::ostream& err) {
  const int failed = options.command ? commandFailed : 1;
  HostOptions hosts = defaultHostOptions();
  // Assigns the login part alone; the other host options keep their defaults.
  static_cast<LoginOptions&>(hosts) = options.login;
  const bool terminal = ::isatty(options.inFd) != 0;
  if (options.command && !terminal) {
    return runRemoteCommand(options.host, hosts, *options.command, options.inFd, options.outFd,
                            STDERR_FILENO, err);
  }
  auto route = resolveRoute(options.host, hosts);
  if (!route) {
    err << "vesk: " << route.error() << "\n";
    return failed;
  }
  // A command without a terminal has already returned above, so this is reached only when a shell
  // was asked for. The route is resolved first, so a bad host is reported ahead of a missing
  // terminal.
  if (!terminal) {
    err << "vesk: connect needs a terminal on standard input (or a command after --)\n";
    return failed;
  }
  // A command on a terminal comes this way too, and the session finds it in options.
  return runConnectSession(options, *route, err);
}

void addConnectCommand(CLI::App& app, int& status) {
  struct Parsed {
    ConnectOptions connect;
    std::string tmuxName = std::string(TmuxSession::defaultName);
    bool noTmux = false;
    std::vector<std::string> command;
    std::string giveUpAfter = "15m";
  };
  // Parsing happens after this function has returned, so the option targets must outlive it. The
  // callbacks that capture the pointer by value keep the object alive.
  auto parsed = std::make_shared<Parsed>();
  // Must precede addLoginOptions(), which captures these paths as the defaults shown in the help.
  parsed->connect.login = defaultLoginOptions();

  auto* connect = app.add_subcommand(
      "connect",
      "An SSH terminal session that survives network drops without losing a keystroke and "
      "tells you when the coding agent in it has finished or needs you. Enter ~ . ends it, "
      "~? lists the escapes. With -- COMMAND, runs the command instead (on a terminal when "
      "standard input is one, as ssh) and exits with its exit status (255: vesk failed).");
  connect
      ->add_option("host", parsed->connect.host,
                   "A saved host, an ~/.ssh/config alias, or [user@]host[:port]")
      ->required();
  connect->add_option("command", parsed->command,
                      "After --: a command to run instead of a shell (no tmux, no reconnect)");
  addLoginOptions(*connect, parsed->connect.login);
  connect
      ->add_option("--tmux-name", parsed->tmuxName,
                   "The tmux session to run in where the host has tmux")
      ->capture_default_str();
  connect->add_flag("--no-tmux", parsed->noTmux, "Run the shell without tmux");
  connect
      ->add_option("--give-up-after", parsed->giveUpAfter,
                   "Stop reconnecting once the host has been out of reach this long (90s, 15m, "
                   "2h)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            // Zero is refused along with text that does not parse. An empty string tells CLI11
            // that the value is valid.
            const auto seconds = parseDuration(text);
            return seconds && seconds->count() > 0 ? std::string()
                                                   : "not a duration such as 90s, 15m or 2h";
          },
          ""))
      ->type_name("DURATION")
      ->capture_default_str();
  connect
      ->add_option_function<std::int64_t>(
          "--max-attempts", [parsed](std::int64_t n) { parsed->connect.maxAttempts = n; },
          "Reconnect attempts after a drop (default: as many as --give-up-after allows)")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1000000}));
  connect->final_callback([parsed, &status] {
    auto options = parsed->connect;
    // Dereferenced without a test because the validator above has already refused any given value
    // that does not parse.
    options.giveUpAfter = *parseDuration(parsed->giveUpAfter);
    if (!parsed->command.empty()) {
      // As ssh: the words joined by blanks, for the remote login shell to read.
      std::string line;
      // The words "ls" and "-l" give "ls -l". Quoting is not put back: "echo" and "a b" reach the
      // remote shell as three words.
      for (const auto& word : parsed->command) line += (line.empty() ? "" : " ") + word;
      options.command = line;
    } else if (!parsed->noTmux) {
      // The session name is passed on only for a shell that may use tmux; with a command or
      // --no-tmux the field keeps its default.
      options.tmuxName = parsed->tmuxName;
    }
    status = connectCommand(options, std::cerr);
  });
}

}  // namespace vesk::app
