// The application side of one bridge exchange: turns a decoded request into a response by
// request shape, command policy, user approval and execution, in that order. Everything
// that touches the application's own state is handed in as four operations.
#pragma once

#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/HostTier.hpp>
#include <vesk/core/MCPBridgeProtocol.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::MCPBridgeHandler {

// A saved host's trust tier and the user's rules for it.
struct HostPolicy {
  HostTier tier = HostTier::prod;
  std::vector<AgentRule> rules;
  bool operator==(const HostPolicy&) const = default;
};

// Why a command could not be executed; `description` is shown to the agent.
struct ExecutionError {
  std::string description;
  bool operator==(const ExecutionError&) const = default;
};

// The saved hosts the agent may use, in the order to show.
using ListHosts = std::function<std::vector<MCPBridge::Host>()>;
// Tier and rules for a host and user (user empty when the request names none); nullopt when
// the application has no policy for it.
using PolicyFor =
    std::function<std::optional<HostPolicy>(const std::string& host, const std::string& user)>;
// Asks the user whether the command may run; true allows it.
using Approve = std::function<asio::awaitable<bool>(const MCPBridge::Request&, CommandRisk)>;
// A person's answer with the reason of a no: an application that declines for another cause
// than the person's "no" (no answer in time, nobody there to ask) says so to the agent.
struct Approval {
  bool approved = false;
  // Shown to the agent instead of the declined text; absent for a person's plain "no".
  std::optional<std::string> declineText;
  bool operator==(const Approval&) const = default;
};
using ApproveWithReason =
    std::function<asio::awaitable<Approval>(const MCPBridge::Request&, CommandRisk)>;
// Runs the command and yields its output text.
using Execute = std::function<asio::awaitable<std::expected<std::string, ExecutionError>>(
    const MCPBridge::Request&)>;

// What the handler decided for a run request, so that the application can record it without
// deciding a second time.
struct Decided {
  AgentDecision decision;
  // The command's class: the asked risk for an `ask` decision, CommandClassifier::classify
  // for the others.
  CommandRisk risk = CommandRisk::dangerous;
  bool operator==(const Decided&) const = default;
};

// The answer, and what it rests on: `decided` is absent for listHosts and for a run request
// without a host or command (nothing was decided).
struct Handled {
  MCPBridge::Response response;
  std::optional<Decided> decided;
  bool operator==(const Handled&) const = default;
};

// Runs the command, told what was decided (to record it before anything runs).
using ExecuteDecided = std::function<asio::awaitable<std::expected<std::string, ExecutionError>>(
    const MCPBridge::Request&, const Decided&)>;

// Answers one request; never fails, and every answer carries the request's id.
// - listHosts: calls `listHosts` once and nothing else; `hosts` is always present.
// - run: without a host or with an empty command, answers `error` and calls nothing.
//   Otherwise calls `policyFor` once (an unknown host is `prod` without rules), decides,
//   and then: `deny` -> `denied`; `hardBlocked` -> `hardBlocked`; `ask` -> awaits
//   `approve` (false -> `declined`); allowed or approved -> awaits `execute` (`ran`, or
//   `error` with "Execution failed: " and the description).
// The operations are called one at a time, never in parallel. `approve` and `execute`
// run only where the steps above say so. The request and the operations are taken by
// value and live in the coroutine frame, so the caller need keep nothing alive.
// The token and clientPID are not read: checking the token is the listener's duty.
// An operation that throws is contained: `listHosts` as no hosts, `policyFor` as no
// policy, `approve` as declined, `execute` as a failure described by the exception.
asio::awaitable<MCPBridge::Response> handle(MCPBridge::Request request, ListHosts listHosts,
                                            PolicyFor policyFor, Approve approve, Execute execute);

// The same, returning what was decided beside the response; with an approval that may carry
// the text of its no (a decline with a `declineText` answers `declined` with that text
// instead of the person's-no text), and an `execute` told the decision it runs under.
asio::awaitable<Handled> handleWithReasons(MCPBridge::Request request, ListHosts listHosts,
                                           PolicyFor policyFor, ApproveWithReason approve,
                                           ExecuteDecided execute);

}  // namespace vesk::MCPBridgeHandler
