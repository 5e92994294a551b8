#pragma once

// A real OpenSSH server on 127.0.0.1 at a free port, with host and user keys generated in a
// scratch folder (scripts/loopback-sshd.sh), stopped when the object goes. Every test that
// needs SSH shares it.

#include "support/Support.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace vesk::test {

class SSHServer {
 public:
  // Starts sshd; nullptr with `whyNot` set when sshd is not installed or will not start.
  static std::unique_ptr<SSHServer> start(std::string& whyNot);
  ~SSHServer();
  SSHServer(const SSHServer&) = delete;
  SSHServer& operator=(const SSHServer&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // For ssh -F: user, port, the user key and the known-hosts file below.
  std::filesystem::path sshConfig() const { return dir() / "sshd" / "ssh_config"; }
  // HOME in the server's sessions (the working directory is still the user's home).
  std::filesystem::path home() const { return dir() / "sshd" / "home"; }
  std::filesystem::path userKey() const { return dir() / "sshd" / "id_ed25519"; }
  std::filesystem::path knownHosts() const { return dir() / "sshd" / "known_hosts"; }
  std::filesystem::path hostKey() const { return dir() / "sshd" / "host_ed25519"; }
  // The login name (the user running the tests).
  std::string user() const;

  // Kills sshd and every session it serves; start() again brings it back on the same port.
  void kill();
  bool restart();

 private:
  SSHServer() = default;
  TempDir dir_;
  int port_ = 0;
};

}  // namespace vesk::test

// Skips the test with a clear message where sshd is missing; CI always has it.
#define VESK_REQUIRE_SSHD(server)                                   \
  std::string vesk_sshd_why_not_;                                   \
  auto server = ::vesk::test::SSHServer::start(vesk_sshd_why_not_); \
  if (!server) GTEST_SKIP() << "no OpenSSH server for this test: " << vesk_sshd_why_not_
