// A request line as the listener would decode it, answered with recording operations:
// the answer echoes the id, and approve / execute run exactly where the outcome says.
#include <vesk/core/MCPBridgeHandler.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <span>

using namespace vesk;
using ExecResult = std::expected<std::string, MCPBridgeHandler::ExecutionError>;

static int approvals = 0, executions = 0;
static asio::awaitable<bool> approve(const MCPBridge::Request& r, CommandRisk) {
  ++approvals;
  co_return r.command->size() % 2 == 0;
}
static asio::awaitable<ExecResult> execute(const MCPBridge::Request& r) {
  ++executions;
  co_return *r.command;
}
static std::optional<MCPBridgeHandler::HostPolicy> policyFor(const std::string& host,
                                                             const std::string&) {
  if (!host.starts_with('d')) return std::nullopt;
  return MCPBridgeHandler::HostPolicy{HostTier::dev, {{AgentRuleKind::deny, "*x*"}}};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request = MCPBridge::decodeRequest(std::span(data, size));
  if (!request) return 0;
  approvals = executions = 0;
  std::optional<MCPBridge::Response> answer;
  asio::io_context io;
  asio::co_spawn(
      io,
      MCPBridgeHandler::handle(
          *request, [] { return std::vector<MCPBridge::Host>{}; }, policyFor, approve, execute),
      [&](std::exception_ptr, MCPBridge::Response r) { answer = std::move(r); });
  io.run();
  if (!answer || answer->id != request->id) __builtin_trap();
  const bool ran = answer->outcome == MCPBridge::Outcome::ran;
  const bool declined = answer->outcome == MCPBridge::Outcome::declined;
  if (executions != (ran ? 1 : 0) || (declined && approvals != 1) || approvals > 1)
    __builtin_trap();
  const bool listing = request->method == MCPBridge::Method::listHosts;
  if (listing != answer->hosts.has_value()) __builtin_trap();
  return 0;
}
