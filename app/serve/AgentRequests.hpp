// One agent request at `vesk serve`, from the listener to the answer: the saved host it
// names and the user it asks for, the command policy (through the bridge handler), the
// person's approval, the audit record written before the command runs and its outcome
// after, the command over ssh, and the line on the serve terminal.
#pragma once

#include "serve/ApprovalQueue.hpp"
#include "serve/ApprovalStore.hpp"
#include "serve/AuditLog.hpp"
#include "serve/BridgeListener.hpp"
#include "serve/HostsWatch.hpp"
#include "serve/OpenSSHRunner.hpp"
#include "serve/RefusalTally.hpp"
#include "serve/Serve.hpp"
#include <vesk/core/MCPBridgeHandler.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::app {

// What answering needs of the serve around it; each must outlive the requests.
struct RequestServices {
  const ServeOptions& options;
  HostsWatch& hosts;
  ApprovalStore& approvals;
  ApprovalQueue& questions;
  OpenSSHRunner& runner;
  const AuditLog& audit;
  std::function<void(std::string_view)> say;  // lines on the serve terminal
  std::function<std::size_t()> columns;       // the serve terminal's width
  std::function<ApproveMode()> mode;          // how questions are answered now
  std::function<bool()> stopping;             // serve is stopping: run nothing more
};

// Why `user` cannot be the user a command runs as, or nothing: it must be a plain login name,
// [a-z_][a-z0-9_.-]* of at most 32 bytes with an optional "$" at the end, so that nothing in
// it reaches a shell or an ssh_config token (Match exec ... %r) as anything but a name.
std::optional<std::string> loginNameProblem(std::string_view user);

class AgentRequests {
 public:
  explicit AgentRequests(RequestServices services);

  // Answers an accepted request; `hangup` fires when the agent goes away meanwhile (a
  // question is then withdrawn, a running command stopped on its host).
  asio::awaitable<MCPBridge::Response> answer(MCPBridge::Request request, Peer peer,
                                              std::shared_ptr<Hangup> hangup);

  // Refused connections, summed up: one terminal line and one audit line.
  void refused(const RefusalSummary& summary);

 private:
  struct Run;
  std::string nextRequestId();
  bool record(const AuditEntry& entry, std::string* why = nullptr);
  void finish(Run& run, const MCPBridge::Response& response);
  asio::awaitable<MCPBridgeHandler::Approval> approve(Run& run, CommandRisk risk);
  asio::awaitable<std::expected<std::string, MCPBridgeHandler::ExecutionError>> execute(
      Run& run, const MCPBridgeHandler::Decided& decided);

  RequestServices services_;
  std::string idPrefix_;
  std::uint64_t nextId_ = 0;
};

}  // namespace vesk::app
