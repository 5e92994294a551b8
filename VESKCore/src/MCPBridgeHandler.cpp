// The application side of one bridge exchange: checks, policy, approval and execution.

#include <vesk/core/MCPBridgeHandler.hpp>

#include <exception>
#include <utility>

namespace vesk::MCPBridgeHandler {

namespace {

using MCPBridge::Outcome;
using MCPBridge::Response;

// The id is copied from the request so that the asker can match the answer to it.
Response answer(const MCPBridge::Request& request, Outcome outcome, std::string output) {
  return Response{request.id, std::nullopt, outcome, std::move(output)};
}

// Must be called from inside a catch block: the bare throw rethrows the exception being handled,
// and without one the program terminates.
std::string exceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

// The plain form, for callers that need neither a decline text nor the decision. It wraps both
// callbacks in the signatures handleWithReasons expects, so the rules live in one body.
asio::awaitable<Response> handle(MCPBridge::Request request, ListHosts listHosts,
                                 PolicyFor policyFor, Approve approve, Execute execute) {
  ApproveWithReason withReason = [approve = std::move(approve)](
                                     const MCPBridge::Request& asked,
                                     CommandRisk risk) -> asio::awaitable<Approval> {
    auto asking = approve(asked, risk);
    const bool yes = co_await std::move(asking);
    // No text is given, so a refusal gets the standard wording.
    co_return Approval{yes, std::nullopt};
  };
  ExecuteDecided told = [execute = std::move(execute)](const MCPBridge::Request& asked,
                                                       const Decided&) { return execute(asked); };
  auto answering = handleWithReasons(std::move(request), std::move(listHosts), std::move(policyFor),
                                     std::move(withReason), std::move(told));
  co_return (co_await std::move(answering)).response;
}

// Works in a fixed order: request checks, policy lookup, decision, approval if it is asked for,
// execution. Each refusal returns before execute is reached, and exceptions from the callbacks
// become part of the answer instead of leaving the coroutine.
asio::awaitable<Handled> handleWithReasons(MCPBridge::Request request, ListHosts listHosts,
                                           PolicyFor policyFor, ApproveWithReason approve,
                                           ExecuteDecided execute) {
  if (request.method == MCPBridge::Method::listHosts) {
    std::vector<MCPBridge::Host> hosts;
    try {
      hosts = listHosts();
    } catch (...) {
      // Showing no hosts is the answer that lets the agent do nothing.
      hosts.clear();
    }
    co_return Handled{Response{request.id, std::move(hosts), std::nullopt, std::nullopt}, {}};
  }

  if (!request.host || !request.command || request.command->empty()) {
    co_return Handled{answer(request, Outcome::error, "run requires 'host' and 'command'"), {}};
  }
  const std::string& host = *request.host;
  const std::string& command = *request.command;

  std::optional<HostPolicy> policy;
  try {
    policy = policyFor(host, request.user.value_or(std::string{}));
  } catch (...) {
    policy.reset();  // the most guarded reading: an unknown production host
  }
  // A lookup that found nothing and one that threw both end up here, with the production tier and
  // no rules.
  if (!policy) policy = HostPolicy{HostTier::prod, {}};

  const AgentDecision decision = AgentPolicy::decide(command, policy->tier, policy->rules);
  const auto* ask = std::get_if<AgentDecision::Ask>(&decision.value);
  // The risk comes from the Ask if there is one and otherwise from the classifier, so decided
  // carries a risk even when the command is refused.
  const Decided decided{decision, ask ? ask->risk : CommandClassifier::classify(command)};
  const auto handled = [&](Outcome outcome, std::string output) {
    return Handled{answer(request, outcome, std::move(output)), decided};
  };
  if (std::holds_alternative<AgentDecision::Deny>(decision.value)) {
    co_return handled(Outcome::denied,
                      "Denied by a rule on " + host + ". The command was not run.");
  }
  if (std::holds_alternative<AgentDecision::HardBlocked>(decision.value)) {
    co_return handled(
        Outcome::hardBlocked,
        "Blocked: '" + command + "' matches the non-overridable safety floor and was not run.");
  }
  // A decision that is none of Deny, HardBlocked and Ask goes on to execution without a question.
  if (ask) {
    Approval approval;
    try {
      auto asking = approve(request, ask->risk);
      approval = co_await std::move(asking);
    } catch (...) {
      approval = Approval{};  // no answer from the user is no consent
    }
    if (!approval.approved) {
      co_return handled(
          Outcome::declined,
          approval.declineText.value_or("You declined to run '" + command + "' on " + host + "."));
    }
  }

  std::expected<std::string, ExecutionError> result;
  try {
    // execute may report failure through the expected or by throwing; the catch turns the second
    // into the first, so one check below covers both.
    result = co_await execute(request, decided);
  } catch (...) {
    result = std::unexpected(ExecutionError{exceptionText()});
  }
  if (!result) {
    co_return handled(Outcome::error, "Execution failed: " + result.error().description);
  }
  // A command that printed nothing still gets a text, so success does not look like a missing
  // answer.
  if (result->empty()) co_return handled(Outcome::ran, "(no output)");
  co_return handled(Outcome::ran, std::move(*result));
}

}  // namespace vesk::MCPBridgeHandler
