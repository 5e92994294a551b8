// The `vesk` command line: every subcommand registered, usage on stderr with exit 2.

#include "Cli.hpp"

#include "agents/AgentsCommands.hpp"
#include "common/Paths.hpp"
#include "connect/Connect.hpp"
#include "connect/Timeline.hpp"
#include "hosts/HostsCommands.hpp"
#include "hosts/HostsFile.hpp"
#include "serve/AuditLog.hpp"
#include "serve/LogCommand.hpp"
#include "serve/Serve.hpp"
#include "transfer/TransferCommands.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

namespace vesk::app {

// Options are bound by reference to locals and filled in while parse runs. serve, hosts, hosts
// import and log are then dispatched by hand from parsed(), while the commands added by the
// add...Command calls run from callbacks inside parse and leave their exit code in status. The
// locals must therefore be declared before the parse and outlive it.
int runCommandLine(int argc, char** argv) {
  CLI::App app{
      "vesk: SSH work with AI coding agents. `vesk serve` is the application side that vesk-mcp "
      "(the agents' MCP server) talks to: it runs their commands on your saved hosts over "
      "OpenSSH, under the command policy and your approval.",
      "vesk"};
  app.set_version_flag("--version", std::string("vesk ") + VESK_VERSION);
  // Exactly one subcommand is accepted. A bare `vesk` raises a ParseError, so the code after the
  // try block can rely on a command having been read.
  app.require_subcommand(1);

  // Defaults go in before the options are declared, because capture_default_str copies the value
  // held at that moment into the help text.
  ServeOptions serve;
  serve.hostsFile = defaultHostsPath();
  serve.auditFile = defaultAuditPath();
  serve.approvalsFile = configDir() / "approvals.jsonl";
  std::string sshConfig;
  double answerWithin = 50;
  std::int64_t timeLimit = 600;
  auto* serveCommand_ = app.add_subcommand(
      "serve",
      "Answer vesk-mcp: list the saved hosts, and run agents' commands on them once "
      "the policy and you allow it.");
  serveCommand_->add_option("--hosts", serve.hostsFile, "The hosts file")->capture_default_str();
  // No default is shown here: an empty string means the option was not given, and it is tested for
  // that after parsing.
  serveCommand_->add_option("--ssh-config", sshConfig, "An OpenSSH config file for ssh -F");
  std::string approve = "ask";
  serveCommand_
      ->add_option("--approve", approve,
                   "ask: on this terminal (without one: no); no: decline every question; yes: "
                   "approve every question unasked")
      ->check(CLI::IsMember({"ask", "yes", "no"}))
      ->capture_default_str();
  serveCommand_
      ->add_option("--answer-within", answerWithin, "Seconds to answer a question, then: no")
      ->check(CLI::Range(1.0, 3600.0))
      ->capture_default_str();
  serveCommand_->add_option("--time-limit", timeLimit, "Seconds a command may run")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{86400}))
      ->capture_default_str();
  serveCommand_
      ->add_option("--output-limit", serve.outputLimit,
                   "Bytes of output kept at the head and again at the tail")
      ->check(CLI::Range(std::size_t{1024}, std::size_t{64} << 20))
      ->capture_default_str();
  serveCommand_->add_flag("--new-token", serve.newToken,
                          "Make a new capability token (agents must restart vesk-mcp)");

  // The hosts command has its own path variable, apart from serve.hostsFile. Its --hosts belongs
  // to `hosts`, so it is written before `import` on the command line.
  std::filesystem::path hostsFile = defaultHostsPath();
  auto* hosts = app.add_subcommand("hosts", "Show the saved hosts");
  hosts->add_option("--hosts", hostsFile, "The hosts file")->capture_default_str();
  std::string tier;
  std::filesystem::path importFrom = homeDir() / ".ssh/config";
  auto* import = hosts->add_subcommand(
      "import", "Append a [[host]] for each host alias of an OpenSSH config not yet saved");
  import->add_option("--tier", tier, "Tier of the imported hosts (default prod)")
      ->check(CLI::IsMember({"dev", "staging", "prod"}));
  import->add_option("--ssh-config", importFrom, "The OpenSSH config to read")
      ->capture_default_str();

  std::size_t lastN = 20;
  bool json = false;
  bool verify = false;
  auto* log = app.add_subcommand("log", "Show the last requests in the audit log");
  log->add_option("-n", lastN, "How many (with --json: lines)")->capture_default_str();
  log->add_flag("--json", json, "The raw JSON lines");
  // excludes looks up --json by name among the options declared so far, so that flag has to be
  // added first.
  log->add_flag("--verify", verify,
                "Check that each line carries the hash of the one before it; name the first "
                "that does not")
      ->excludes("--json");

  // These set `status` from their own callbacks.
  int status = 0;
  addConnectCommand(app, status);
  addTimelineCommand(app, status);
  addTransferCommands(app, status);
  addAgentsCommands(app, status);

  try {
    // Help and version requests are also thrown, as types derived from ParseError. Their handlers
    // must come before the general one, or --help would print an error and exit with 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // What was wrong, then the usage of the command being read (help() follows the commands
    // chosen). Without a command the parser only knows that one is missing: say what came
    // instead.
    std::string why = e.what();
    // For example, `vesk lst` gives no command named "lst", `vesk --json` gives no option --json
    // before the command, and plain `vesk` gives no command given.
    if (app.get_subcommands().empty()) {
      const std::string first = argc > 1 ? argv[1] : "";
      why = first.empty()            ? "no command given"
            : first.starts_with('-') ? "no option " + first + " before the command"
                                     : "no command named \"" + first + "\"";
    }
    std::cerr << "vesk: " << why << "\n\n" << app.help();
    return 2;
  }

  if (serveCommand_->parsed()) {
    if (!sshConfig.empty()) serve.sshConfig = sshConfig;
    // IsMember has already limited the word to three values, so whatever is neither yes nor no is
    // ask.
    serve.approve = approve == "yes"  ? ApproveMode::yes
                    : approve == "no" ? ApproveMode::no
                                      : ApproveMode::ask;
    // Fractions of a second survive down to the millisecond: 1.5 becomes 1500. The range check on
    // the option keeps the product far from overflow.
    serve.answerWithin = std::chrono::milliseconds(static_cast<std::int64_t>(answerWithin * 1000));
    serve.timeLimit = std::chrono::seconds(timeLimit);
    return serveCommand(serve);
  }
  // `vesk hosts import` marks both import and its parent hosts as parsed. The inner command must
  // be tested first, or the import would only list the hosts.
  if (import->parsed()) {
    return importHostsCommand(hostsFile, importFrom,
                              tier.empty() ? std::nullopt : parseHostTier(tier), std::cout,
                              std::cerr);
  }
  if (hosts->parsed()) return listHostsCommand(hostsFile, std::cout, std::cerr);
  if (log->parsed()) {
    // With --verify the line count from -n plays no part.
    if (verify) return verifyLogCommand(defaultAuditPath(), std::cout, std::cerr);
    return logCommand(defaultAuditPath(), lastN, json, std::cout, std::cerr);
  }
  // Reached when the chosen command was one of those run from a callback.
  return status;
}

}  // namespace vesk::app
