// Answering one agent request at vesk serve.

#include "serve/AgentRequests.hpp"

#include "common/VisibleText.hpp"
#include "hosts/HostLookup.hpp"

#include <chrono>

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

}  // namespace

void AgentRequests::refused(const Peer& peer, std::string_view why) {
  services_.say("[" + clockText() + "] refused a connection from pid " + std::to_string(peer.pid) +
                ": " + std::string(why) + "\n");
  AuditEntry entry;
  entry.time = std::chrono::system_clock::now();
  entry.peerPid = peer.pid;
  entry.peerUid = peer.uid;
  entry.decision = "refused";
  entry.approval = "refused";
  entry.reason = std::string(why);
  record(entry);
}

void AgentRequests::record(const AuditEntry& entry) {
  if (auto written = services_.audit.append(entry); !written) {
    services_.say("vesk: cannot write the audit log: " + written.error() + "\n");
  }
}

asio::awaitable<Response> AgentRequests::answer(Request request, Peer peer,
                                                std::shared_ptr<Hangup> hangup) {
  const auto started = Clock::now();
  const auto hosts = services_.hosts.current();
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
      services_.say("[" + clockText() + "] " + visibleText(request.host.value_or("")) + ": " +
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
  auto approveOp = [this, hosts, index, hangup, &entry](
                       const Request& asked, CommandRisk risk) -> asio::awaitable<Approval> {
    auto asking = approve(asked, risk, hosts, *index, hangup, entry);
    co_return co_await std::move(asking);
  };
  auto executeOp = [this, hosts, index, &entry](const Request& asked,
                                                const MCPBridgeHandler::Decided&)
      -> asio::awaitable<std::expected<std::string, ExecutionError>> {
    auto running = execute(asked, hosts, index, entry);
    co_return co_await std::move(running);
  };
  auto answering =
      MCPBridgeHandler::handleWithReasons(request, std::move(listHosts), std::move(policyFor),
                                          std::move(approveOp), std::move(executeOp));
  Response response = (co_await std::move(answering)).response;
  co_return finish(std::move(response));
}

asio::awaitable<Approval> AgentRequests::approve(const Request& request, CommandRisk risk,
                                                 std::shared_ptr<const HostSet> hosts,
                                                 std::size_t index, std::shared_ptr<Hangup> hangup,
                                                 AuditEntry& entry) {
  const auto& saved = hosts->hosts[index];
  const auto& shown = hosts->shown[index];
  const std::string& command = *request.command;
  const std::string& host = *request.host;
  const ApproveMode mode = services_.mode();
  if (mode == ApproveMode::yes) {
    entry.approval = "once";
    entry.reason = "--approve yes";
    co_return Approval{true, std::nullopt};
  }
  // A stored approval never reaches a dangerous command: those are approved once only.
  if (risk != CommandRisk::dangerous && services_.approvals.approved(saved.name, command)) {
    entry.approval = "stored";
    co_return Approval{true, std::nullopt};
  }
  if (mode == ApproveMode::no) {
    entry.approval = "nobodyToAsk";
    co_return Approval{false, "Nobody is at vesk serve to approve '" + command + "' on " + host +
                                  ", so it was not run."};
  }
  const std::string user = request.user && !request.user->empty() ? *request.user : shown.user;
  auto asking = services_.questions.ask(
      Question{saved.name, user + "@" + saved.address + ":" + std::to_string(shown.port),
               saved.tier, risk, command},
      hangup);
  const Answer answer = co_await std::move(asking);
  entry.approval = std::string(toString(answer));
  switch (answer) {
    case Answer::once:
      co_return Approval{true, std::nullopt};
    case Answer::session:
      services_.approvals.approveForSession(saved.name, command);
      co_return Approval{true, std::nullopt};
    case Answer::always:
      if (auto stored = services_.approvals.approveAlways(saved.name, command); !stored) {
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
    const Request& request, std::shared_ptr<const HostSet> hosts, std::optional<std::size_t> index,
    AuditEntry& entry) {
  // A second guard: nothing but a saved host ever reaches ssh.
  if (!index || *index >= hosts->hosts.size() || services_.stopping()) {
    co_return std::unexpected(
        ExecutionError{"no saved host is named '" + request.host.value_or("") + "'"});
  }
  const auto& saved = hosts->hosts[*index];
  RemoteTarget target{saved.address, saved.user, saved.port};
  if (request.user && !request.user->empty()) target.user = *request.user;
  auto running = services_.runner.run(std::move(target), *request.command);
  auto result = co_await std::move(running);
  if (!result) co_return std::unexpected(result.error());
  entry.exitStatus = result->exitStatus;
  entry.outputBytes = result->outputBytes;
  co_return std::move(result->output);
}

}  // namespace vesk::app
