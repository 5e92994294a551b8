#pragma once

// Real peers for the agent protocol handler: a real ssh-agent, a socket that serves
// handleAgentRequest with the protocol's 4-byte length framing, and local keys that sign
// with OpenSSL.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <vesk/core/SSHAgentProtocol.hpp>

namespace vesk::test {

// One request body to the agent at `socketPath` over a fresh connection; its reply body, or
// nothing when the agent cannot be reached or closes early.
std::optional<Bytes> agentRoundTrip(const std::string& socketPath,
                                    std::span<const std::uint8_t> request);

// A real ssh-agent in the foreground, listening at `socketPath`; stopped by stop() or on
// destruction.
class OpenSSHAgent {
 public:
  explicit OpenSSHAgent(std::string socketPath);
  ~OpenSSHAgent();
  OpenSSHAgent(const OpenSSHAgent&) = delete;
  OpenSSHAgent& operator=(const OpenSSHAgent&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  void stop();

 private:
  std::string socketPath_;
  pid_t pid_ = -1;
};

// Serves handleAgentRequest at `socketPath` on a thread, one connection after another, each
// a sequence of length-framed messages.
class AgentSocketServer {
 public:
  AgentSocketServer(std::string socketPath,
                    std::vector<std::shared_ptr<const AgentIdentity>> identities,
                    AgentUpstream upstream);
  ~AgentSocketServer();
  AgentSocketServer(const AgentSocketServer&) = delete;
  AgentSocketServer& operator=(const AgentSocketServer&) = delete;

  const std::string& socketPath() const { return socketPath_; }

 private:
  void serve();
  void converse(int fd);

  std::string socketPath_;
  std::vector<std::shared_ptr<const AgentIdentity>> identities_;
  AgentUpstream upstream_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
};

// An Ed25519 key made by OpenSSL that signs as a local identity.
class Ed25519Identity : public AgentIdentity {
 public:
  explicit Ed25519Identity(std::string comment);
  ~Ed25519Identity() override;

  Bytes publicKeyBlob() const override;
  std::string comment() const override { return comment_; }
  std::expected<Bytes, SignError> sign(std::span<const std::uint8_t> data,
                                       std::uint32_t flags) const override;

  // "ssh-ed25519 <base64 blob> <comment>", as in a .pub file or an allowed-signers entry.
  std::string publicKeyLine() const;
  // An add-identity request that gives this same key to another agent under `comment`.
  Bytes addIdentityRequest(std::string_view comment) const;
  int signatures() const { return signatures_.load(); }

 private:
  std::string comment_;
  void* key_ = nullptr;  // EVP_PKEY
  mutable std::atomic<int> signatures_{0};
};

}  // namespace vesk::test
