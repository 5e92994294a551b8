// Answering one agent request at vesk serve.

#include "serve/AgentRequests.hpp"

#include "common/Random.hpp"
#include "common/VisibleText.hpp"
#include "hosts/HostLookup.hpp"

#include <chrono>
#include <unistd.h>

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly when optimising with
// the sanitizers and reports a mismatch that is not there.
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

// Login names as useradd takes them by default (NAME_REGEX), and as long as utmp holds.
constexpr std::size_t kMaxLoginName = 32;
// How long a request waits for ssh -G's answers about the saved hosts after serve started.
constexpr std::chrono::seconds kResolutionWait{2};
// How much of a name the agent sent a serve line shows.
constexpr std::size_t kLabelBytes = 40;

// The decision's word alone ("ask(readOnly)" -> "ask"): the risk has a member of its own.
std::string decisionWord(const AgentDecision& decision) {
  const std::string word = toString(decision);
  return word.substr(0, word.find('('));
}

}  // namespace

std::optional<std::string> loginNameProblem(std::string_view user) {
  const auto plain = [&] {
    if (user.empty() || user.size() > kMaxLoginName) return false;
    std::string_view name = user;
    if (name.ends_with('$')) name.remove_suffix(1);
    if (name.empty()) return false;
    const auto lower = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
    if (!lower(name.front())) return false;
    for (const char c : name) {
      if (!lower(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
    }
    return true;
  };
  if (plain()) return std::nullopt;
  return "The user " + quotedText(user, 64) +
         " is not a plain login name (a lower-case letter or \"_\", then lower-case letters, "
         "digits, \"_\", \".\" or \"-\", at most 32 bytes, optionally ending in \"$\"), so "
         "nothing was run.";
}

// One request on its way: what it names, what was decided, and its audit record.
struct AgentRequests::Run {
  Request request;
  std::shared_ptr<Hangup> hangup;
  Clock::time_point started = Clock::now();
  std::shared_ptr<const HostSet> hosts;
  std::optional<std::size_t> index;  // the saved host
  std::string user;                  // what ssh logs in as, as shown to the person
  AuditEntry entry;
  bool startWritten = false;  // the first of two audit lines is on disk
};

AgentRequests::AgentRequests(RequestServices services) : services_(std::move(services)) {
  // Request ids need only differ between serve runs sharing a log.
  auto random = randomHex(4);
  idPrefix_ = random ? *random : std::to_string(::getpid());
}

std::string AgentRequests::nextRequestId() { return idPrefix_ + "-" + std::to_string(++nextId_); }

bool AgentRequests::record(const AuditEntry& entry, std::string* why) {
  auto written = services_.audit.append(entry);
  if (written) return true;
  services_.say("vesk: cannot write the audit log: " + written.error() + "\n");
  if (why != nullptr) *why = written.error();
  return false;
}

void AgentRequests::refused(const RefusalSummary& summary) {
  services_.say("[" + clockText() + "] " + summary.line() + "\n");
  AuditEntry entry;
  entry.time = summary.since;
  entry.peerPid = summary.first.pid;
  entry.peerUid = summary.first.uid;
  entry.decision = "refused";
  entry.approval = "refused";
  entry.reason = summary.reasonText();
  entry.count = summary.count;
  record(entry);
}

asio::awaitable<Response> AgentRequests::answer(Request request, Peer peer,
                                                std::shared_ptr<Hangup> hangup) {
  Run run;
  run.request = std::move(request);
  run.hangup = std::move(hangup);
  // Until ssh -G has answered for every host, the saved values stand; a request waits a
  // little for it first, so that an agent starting with serve sees the users ssh will use.
  run.hosts = co_await services_.hosts.resolved(kResolutionWait);
  const Request& asked = run.request;
  AuditEntry& entry = run.entry;
  entry.time = std::chrono::system_clock::now();
  entry.requestId = nextRequestId();
  entry.peerPid = peer.pid;
  entry.peerUid = peer.uid;
  entry.clientPID = asked.clientPID;
  entry.method = std::string(MCPBridge::toString(asked.method));
  entry.host = asked.host;
  entry.user = asked.user;
  entry.command = asked.command;

  const auto refuse = [&](std::string reason, std::string text) {
    // Never a question, never ssh: the agent is told why.
    entry.decision = "refused";
    entry.approval = "refused";
    entry.reason = std::move(reason);
    Response response{asked.id, std::nullopt, Outcome::error, std::move(text)};
    finish(run, response);
    return response;
  };
  if (asked.method == MCPBridge::Method::run && asked.host && asked.command &&
      !asked.command->empty()) {
    const auto& hosts = *run.hosts;
    const auto lookup = findHost(hosts.hosts, *asked.host, hosts.shown);
    if (lookup.kind != HostLookup::Kind::found) {
      co_return refuse(lookup.kind == HostLookup::Kind::unknown ? "unknown host" : "ambiguous host",
                       unknownHostText(hosts.hosts, *asked.host, lookup));
    }
    run.index = lookup.index;
    const bool named = asked.user && !asked.user->empty();
    if (named) {
      if (auto problem = loginNameProblem(*asked.user)) {
        co_return refuse("not a plain login name", std::move(*problem));
      }
    }
    run.user = named ? *asked.user : hosts.shown[lookup.index].user;
    entry.user = run.user;
  }

  auto listHosts = [hosts = run.hosts] { return hosts->shown; };
  auto policyFor = [&run](const std::string&,
                          const std::string&) -> std::optional<MCPBridgeHandler::HostPolicy> {
    if (!run.index) return std::nullopt;
    const auto& saved = run.hosts->hosts[*run.index];
    return MCPBridgeHandler::HostPolicy{saved.tier, saved.rules};
  };
  auto approveOp = [this, &run](const Request&, CommandRisk risk) -> asio::awaitable<Approval> {
    auto asking = approve(run, risk);
    co_return co_await std::move(asking);
  };
  auto executeOp = [this, &run](const Request&, const MCPBridgeHandler::Decided& decided)
      -> asio::awaitable<std::expected<std::string, ExecutionError>> {
    auto running = execute(run, decided);
    co_return co_await std::move(running);
  };
  auto answering =
      MCPBridgeHandler::handleWithReasons(run.request, std::move(listHosts), std::move(policyFor),
                                          std::move(approveOp), std::move(executeOp));
  const auto handled = co_await std::move(answering);
  if (handled.decided && !entry.decision) {
    entry.risk = std::string(toString(handled.decided->risk));
    entry.decision = decisionWord(handled.decided->decision);
  }
  finish(run, handled.response);
  co_return handled.response;
}

void AgentRequests::finish(Run& run, const Response& response) {
  AuditEntry& entry = run.entry;
  const double seconds = std::chrono::duration<double>(Clock::now() - run.started).count();
  const auto outcome =
      response.outcome
          ? std::optional<std::string>(std::string(MCPBridge::toString(*response.outcome)))
          : std::nullopt;
  if (run.startWritten) {
    // The second line: what came of the run the first one announced.
    AuditEntry end;
    end.time = std::chrono::system_clock::now();
    end.requestId = entry.requestId;
    end.stage = "end";
    end.peerPid = entry.peerPid;
    end.peerUid = entry.peerUid;
    end.outcome = outcome;
    end.exitStatus = entry.exitStatus;
    end.durationSeconds = seconds;
    end.outputBytes = entry.outputBytes;
    record(end);
  } else {
    entry.outcome = outcome;
    entry.durationSeconds = seconds;
    record(entry);
  }
  if (run.request.method != MCPBridge::Method::run) return;

  const std::string host = visibleText(run.request.host.value_or(""), kLabelBytes);
  const std::string user = run.index ? visibleText(run.user, kLabelBytes)
                                     : visibleText(run.request.user.value_or("-"), kLabelBytes);
  std::string line = "[" + clockText() + "] " + host + " as " + user + ": " +
                     std::string(MCPBridge::toString(response.outcome.value_or(Outcome::error)));
  if (entry.exitStatus) line += " (exit " + std::to_string(*entry.exitStatus) + ")";
  if (entry.approval &&
      entry.approval != MCPBridge::toString(response.outcome.value_or(Outcome::error))) {
    line += ", " + *entry.approval;
  }
  line += "  ";
  // The command in a frame of one row, cut to what is left of the terminal's width.
  const std::size_t columns = services_.columns ? services_.columns() : 80;
  const std::size_t used = columnsAtMost(line);
  if (used + 24 > columns) line += "\n";
  line +=
      framedLabel(run.request.command.value_or(""), used + 24 > columns ? columns : columns - used);
  services_.say(line + "\n");
}

asio::awaitable<Approval> AgentRequests::approve(Run& run, CommandRisk risk) {
  const auto& saved = run.hosts->hosts[*run.index];
  const auto& shown = run.hosts->shown[*run.index];
  const std::string& command = *run.request.command;
  const std::string& host = *run.request.host;
  AuditEntry& entry = run.entry;
  // Approvals name the user the request asked for, or the saved one ("" where ssh picks).
  const std::string savedUser = saved.user.value_or("");
  const std::string keyUser =
      run.request.user && !run.request.user->empty() ? *run.request.user : savedUser;
  const ApproveMode mode = services_.mode();
  if (mode == ApproveMode::yes) {
    entry.approval = "once";
    entry.reason = "--approve yes";
    co_return Approval{true, std::nullopt};
  }
  // A stored approval never reaches a dangerous command: those are approved once only.
  if (risk != CommandRisk::dangerous) {
    if (const auto held = services_.approvals.approval(saved.name, keyUser, savedUser, command)) {
      entry.approval = std::string(*held);
      co_return Approval{true, std::nullopt};
    }
  }
  if (mode == ApproveMode::no) {
    entry.approval = "nobodyToAsk";
    co_return Approval{false, "Nobody is at vesk serve to approve '" + command + "' on " + host +
                                  ", so it was not run."};
  }
  auto asking = services_.questions.ask(
      Question{saved.name, run.user,
               run.user + "@" + saved.address + ":" + std::to_string(shown.port), saved.tier, risk,
               command},
      run.hangup);
  const Answer answer = co_await std::move(asking);
  entry.approval = std::string(toString(answer));
  switch (answer) {
    case Answer::once:
      co_return Approval{true, std::nullopt};
    case Answer::session:
      services_.approvals.approveForSession(saved.name, keyUser, command);
      co_return Approval{true, std::nullopt};
    case Answer::always:
      if (auto stored = services_.approvals.approveAlways(saved.name, keyUser, command); !stored) {
        services_.say("vesk: the approval holds for this session only: " + stored.error() + "\n");
      }
      co_return Approval{true, std::nullopt};
    case Answer::declined:
      co_return Approval{false, std::nullopt};
    case Answer::timedOut:
      co_return Approval{false, "No answer came within " +
                                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                       services_.options.answerWithin)
                                                       .count()) +
                                    " s, so '" + command + "' was not run on " + host + "."};
    case Answer::withdrawn:
      co_return Approval{false, "The question was withdrawn before anyone answered, so '" +
                                    command + "' was not run on " + host + "."};
  }
  co_return Approval{};
}

asio::awaitable<std::expected<std::string, ExecutionError>> AgentRequests::execute(
    Run& run, const MCPBridgeHandler::Decided& decided) {
  AuditEntry& entry = run.entry;
  entry.risk = std::string(toString(decided.risk));
  entry.decision = decisionWord(decided.decision);
  if (std::holds_alternative<AgentDecision::Allow>(decided.decision.value)) entry.approval = "auto";
  // A second guard: nothing but a saved host ever reaches ssh.
  if (!run.index || *run.index >= run.hosts->hosts.size() || services_.stopping()) {
    co_return std::unexpected(
        ExecutionError{"no saved host is named '" + run.request.host.value_or("") + "'"});
  }
  // The record of what is about to run is on disk before it runs, or it does not run.
  AuditEntry start = entry;
  start.stage = "start";
  start.durationSeconds = std::chrono::duration<double>(Clock::now() - run.started).count();
  std::string why;
  if (!record(start, &why)) {
    entry.reason = "the audit log could not be written";
    co_return std::unexpected(ExecutionError{"vesk serve cannot write its audit log (" + why +
                                             "), so the command was not run."});
  }
  run.startWritten = true;

  const auto& saved = run.hosts->hosts[*run.index];
  RemoteTarget target{saved.address, saved.user, saved.port};
  if (run.request.user && !run.request.user->empty()) target.user = *run.request.user;
  auto running = services_.runner.run(std::move(target), *run.request.command, run.hangup);
  auto result = co_await std::move(running);
  if (!result) co_return std::unexpected(result.error());
  entry.exitStatus = result->exitStatus;
  entry.outputBytes = result->outputBytes;
  co_return std::move(result->output);
}

}  // namespace vesk::app
