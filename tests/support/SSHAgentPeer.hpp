#pragma once

// Real peers for the agent protocol handler: a real ssh-agent, a socket that serves
// handleAgentRequest with the protocol's 4-byte length framing, and local keys that sign
// with OpenSSL.

#include "support/SocketServer.hpp"
#include <vesk/core/SSHAgentProtocol.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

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
  AgentSocketServer(const AgentSocketServer&) = delete;
  AgentSocketServer& operator=(const AgentSocketServer&) = delete;

  const std::string& socketPath() const { return server_->path(); }

 private:
  void converse(int fd);

  std::vector<std::shared_ptr<const AgentIdentity>> identities_;
  AgentUpstream upstream_;
  std::optional<SocketServer> server_;
};

// A key made by OpenSSL that signs as a local identity: Ed25519, or RSA (2048 bits) that
// picks its hash from the request's flags as OpenSSH's agent does.
class LocalKey : public AgentIdentity {
 public:
  static std::shared_ptr<LocalKey> ed25519(std::string comment);
  static std::shared_ptr<LocalKey> rsa(std::string comment);
  ~LocalKey() override;
  LocalKey(const LocalKey&) = delete;
  LocalKey& operator=(const LocalKey&) = delete;

  Bytes publicKeyBlob() const override;
  std::string comment() const override { return comment_; }
  std::expected<Bytes, SignError> sign(std::span<const std::uint8_t> data,
                                       std::uint32_t flags) const override;

  // "<type> <base64 blob> <comment>", as in a .pub file or an allowed-signers entry.
  std::string publicKeyLine() const;
  // An add-identity request that gives this same (Ed25519) key to another agent.
  Bytes addIdentityRequest(std::string_view comment) const;
  int signatures() const { return signatures_.load(); }
  std::uint32_t lastFlags() const { return lastFlags_.load(); }

 private:
  LocalKey(void* key, bool isRSA, std::string comment);

  void* key_ = nullptr;  // EVP_PKEY
  bool isRSA_ = false;
  std::string comment_;
  mutable std::atomic<int> signatures_{0};
  mutable std::atomic<std::uint32_t> lastFlags_{0};
};

}  // namespace vesk::test
