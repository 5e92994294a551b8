// One agent request at `vesk serve`, from the listener to the answer: the saved host it
// names, the command policy (through the bridge handler), the person's approval, the command
// over ssh, the audit line and the line on the serve terminal.
#pragma once

#include "serve/ApprovalQueue.hpp"
#include "serve/ApprovalStore.hpp"
#include "serve/AuditLog.hpp"
#include "serve/BridgeListener.hpp"
#include "serve/HostsWatch.hpp"
#include "serve/OpenSSHRunner.hpp"
#include "serve/Serve.hpp"
#include <vesk/core/MCPBridgeHandler.hpp>

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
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
  std::function<void(std::string_view)> say;  // a line on the serve terminal
  std::function<ApproveMode()> mode;          // how questions are answered now
  std::function<bool()> stopping;             // serve is stopping: run nothing more
};

class AgentRequests {
 public:
  explicit AgentRequests(RequestServices services) : services_(std::move(services)) {}

  // Answers an accepted request; `hangup` fires when the agent goes away meanwhile.
  asio::awaitable<MCPBridge::Response> answer(MCPBridge::Request request, Peer peer,
                                              std::shared_ptr<Hangup> hangup);
  // A connection closed unanswered by the listener.
  void refused(const Peer& peer, std::string_view why);

 private:
  void record(const AuditEntry& entry);
  asio::awaitable<MCPBridgeHandler::Approval> approve(
      const MCPBridge::Request& request, CommandRisk risk, std::shared_ptr<const HostSet> hosts,
      std::size_t index, std::shared_ptr<Hangup> hangup, AuditEntry& entry);
  asio::awaitable<std::expected<std::string, MCPBridgeHandler::ExecutionError>> execute(
      const MCPBridge::Request& request, std::shared_ptr<const HostSet> hosts,
      std::optional<std::size_t> index, AuditEntry& entry);

  RequestServices services_;
};

}  // namespace vesk::app
