/*
 * Hands the work to loopback-sshd.sh, run with start or stop on the sshd folder inside the
 * object's scratch directory.
 */
#include "support/SSHServer.hpp"

#include <pwd.h>
#include <unistd.h>

namespace vesk::test {

namespace {

std::string script() { return std::string(VESK_SOURCE_DIR) + "/scripts/loopback-sshd.sh"; }

}  // namespace

std::unique_ptr<SSHServer> SSHServer::start(std::string& whyNot) {
  std::unique_ptr<SSHServer> server(new SSHServer());
  const auto started = runProcess({"bash", script(), "start", (server->dir() / "sshd").string()});
  if (started.status != 0) {
    whyNot = started.err.empty() ? "loopback-sshd.sh failed" : started.err;
    // Dropping the server here runs its destructor, so the stop script runs after a failed start
    // too.
    return nullptr;
  }
  // The script prints the port; stoi ignores the newline after it.
  server->port_ = std::stoi(started.out);
  return server;
}

SSHServer::~SSHServer() { kill(); }

std::string SSHServer::user() const {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_name : "root";
}

void SSHServer::kill() { runProcess({"bash", script(), "stop", (dir() / "sshd").string()}); }

bool SSHServer::restart() {
  // Passing the old port keeps port_ and earlier configurations valid.
  const auto started =
      runProcess({"bash", script(), "start", (dir() / "sshd").string(), std::to_string(port_)});
  return started.status == 0;
}

}  // namespace vesk::test
