// A request line as the listener would decode it, answered with recording operations:
// the answer echoes the id, approve / execute run exactly where the outcome says, and the
// decision returned beside the answer is the one the outcome follows.
#include <vesk/core/MCPBridgeHandler.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <span>

using namespace vesk;
using ExecResult = std::expected<std::string, MCPBridgeHandler::ExecutionError>;

// The callbacks are plain functions without captures, so they record what they saw here; the entry
// point reads it back after the run.
static int approvals = 0, executions = 0;
static std::optional<MCPBridgeHandler::Decided> told;
static asio::awaitable<MCPBridgeHandler::Approval> approve(const MCPBridge::Request& r,
                                                           CommandRisk) {
  ++approvals;
  // The command's length picks the answer, so the input reaches both: "ls" (2 bytes) is approved,
  // "pwd" (3) is not.
  co_return MCPBridgeHandler::Approval{r.command->size() % 2 == 0, std::nullopt};
}
static asio::awaitable<ExecResult> execute(const MCPBridge::Request& r,
                                           const MCPBridgeHandler::Decided& decided) {
  ++executions;
  told = decided;
  co_return *r.command;
}
static std::optional<MCPBridgeHandler::HostPolicy> policyFor(const std::string& host,
                                                             const std::string&) {
  // Only hosts whose name starts with 'd' have a policy; for any other name the handler gets
  // nullopt.
  if (!host.starts_with('d')) return std::nullopt;
  return MCPBridgeHandler::HostPolicy{HostTier::dev, {{AgentRuleKind::deny, "*x*"}}};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request = MCPBridge::decodeRequest(std::span(data, size));
  if (!request) return 0;
  // One process runs many inputs, so counts left from the previous one would trip the checks
  // below.
  approvals = executions = 0;
  told.reset();
  std::optional<MCPBridgeHandler::Handled> handled;
  asio::io_context io;
  asio::co_spawn(
      io,
      MCPBridgeHandler::handleWithReasons(
          *request, [] { return std::vector<MCPBridge::Host>{}; }, policyFor, approve, execute),
      [&](std::exception_ptr, MCPBridgeHandler::Handled h) { handled = std::move(h); });
  // Returns once no work is left; if handled is still empty then, the coroutine never completed.
  io.run();
  if (!handled) __builtin_trap();
  const auto& answer = handled->response;
  if (answer.id != request->id) __builtin_trap();
  const bool ran = answer.outcome == MCPBridge::Outcome::ran;
  const bool declined = answer.outcome == MCPBridge::Outcome::declined;
  // A command that ran was executed exactly once, and any other outcome executed nothing; declined
  // needs one approval call, and no request asks twice.
  if (executions != (ran ? 1 : 0) || (declined && approvals != 1) || approvals > 1)
    __builtin_trap();
  const bool listing = request->method == MCPBridge::Method::listHosts;
  // Presence is what counts: the host list given above is empty, yet a listing must still carry
  // it.
  if (listing != answer.hosts.has_value()) __builtin_trap();
  // The decision returned is the one acted on.
  const auto& decided = handled->decided;
  // execute has set told by now, so a run without a returned decision fails here too.
  if (ran && told != decided) __builtin_trap();
  if (decided) {
    const auto& value = decided->decision.value;
    const bool asked = std::holds_alternative<AgentDecision::Ask>(value);
    // Holds both ways: an Ask must reach approve, and no other decision may.
    if ((approvals == 1) != asked) __builtin_trap();
    if ((answer.outcome == MCPBridge::Outcome::hardBlocked) !=
        std::holds_alternative<AgentDecision::HardBlocked>(value))
      __builtin_trap();
    if ((answer.outcome == MCPBridge::Outcome::denied) !=
        std::holds_alternative<AgentDecision::Deny>(value))
      __builtin_trap();
    if (asked && std::get<AgentDecision::Ask>(value).risk != decided->risk) __builtin_trap();
  } else if (!listing && answer.outcome != MCPBridge::Outcome::error) {
    // Only a listing or an error may come back without a decision.
    __builtin_trap();
  }
  return 0;
}
