// Reaching a host a person names on the command line with the libssh transport: the name
// resolved the way the other commands read it, one connection, and the failures of that
// connection said in one line with what to do about them.
#pragma once

#include "common/LoginOptions.hpp"
#include <vesk/core/SSHTransport.hpp>
#include <vesk/ssh/LibsshTransport.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vesk::app {

// Where a host name is looked up, how to log in, and how the transport connects.
struct HostOptions : LoginOptions {
  LibsshTransport::Options transport;
  std::string sshProgram = "ssh";  // asked for the user's configuration (ssh -G)
};

// defaultLoginOptions(), the transport's defaults, and passphrases asked on the terminal.
HostOptions defaultHostOptions();

// Asks for a passphrase on the controlling terminal (/dev/tty), not echoed; nothing when
// there is no terminal or the person gives none (an empty line, end of input).
std::optional<std::string> askPassphraseOnTerminal(const std::string& prompt);

// How `login` says to log in: its identity file, else Auto (the agent, then the default keys).
SSHConfig::Auth loginAuth(const LoginOptions& login);

// The SSH configuration for `host`, with auth Auto (or the identity given): "[user@]name[:port]",
// where name is a saved host's name (its address may in turn be an ~/.ssh/config alias), an
// ~/.ssh/config alias (HostName, User, Port), or a host name or address ("[::1]:2222" for IPv6 with
// a port). A user or port written in `host` wins over the saved host's, which win over the
// config's; then the local user and port 22. Fails with a one-line reason: a malformed
// name, or a hosts file or ssh config that exists but cannot be read.
std::expected<SSHConfig, std::string> resolveHost(std::string_view host,
                                                  const HostOptions& options);

// A host resolved for the libssh transport: where to connect and as whom, and the
// transport's options with the user's OpenSSH configuration applied.
struct HostRoute {
  SSHConfig config;
  LibsshTransport::Options transport;
};

// resolveHost's rules (-l and the port option over all of them), with the user's OpenSSH
// configuration as `ssh -G` reads it for the address (Include, Match and the rest count as
// for ssh): HostName, User, Port; IdentityFile and CertificateFile (tokens and ~ expanded;
// ssh's default list leaves the transport's defaults), IdentitiesOnly; ProxyJump (through
// OpenSSH: `ssh -W` to the last hop, the earlier ones as -J, so each hop's keys and host key
// are checked by ssh) or ProxyCommand (run as ssh runs it: `$SHELL -c "exec COMMAND"`, %h %p
// %r %n %% expanded); the first UserKnownHostsFile unless --known-hosts is given;
// ConnectTimeout; ServerAliveInterval and ServerAliveCountMax as the keepalive and the bound
// on silence. Where ssh cannot say (not installed, an unreadable config), the config file is
// read for HostName, User and Port alone.
std::expected<HostRoute, std::string> resolveRoute(std::string_view host,
                                                   const HostOptions& options);

// One line saying why connecting to `host` (as the person named it) failed: for a refused
// login, what was tried (the agent, which key files, the -i key `identity`); for an unknown
// or changed host key, how to check and trust it.
std::string describeConnectFailure(const TransportError& error, const LibsshTransport& transport,
                                   std::string_view host,
                                   const std::optional<std::filesystem::path>& identity = {});

// A connected LibsshTransport with an io_context of its own, for commands that run one
// operation after another: run() drives an operation to its end on this thread, progress
// reports included.
class RemoteHost {
 public:
  // Resolves `host` (resolveRoute) and connects; fails with describeConnectFailure's line
  // (or the reason the name did not resolve).
  static std::expected<std::unique_ptr<RemoteHost>, std::string> connect(
      std::string_view host, const HostOptions& options);

  ~RemoteHost();
  RemoteHost(const RemoteHost&) = delete;
  RemoteHost& operator=(const RemoteHost&) = delete;

  const std::shared_ptr<LibsshTransport>& transport() const { return transport_; }
  const std::string& name() const { return name_; }  // as the person wrote it
  const SSHConfig& config() const { return config_; }

  // Connects again after a drop, as connect() did; fails with the transport's error and
  // describeConnectFailure's line.
  struct Failure {
    TransportError error;
    std::string line;
  };
  std::expected<void, Failure> reconnect();

  // Runs `op` until it completes, with everything it posts here (progress reports).
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
    });
    drive([&] { return result.has_value() || failure != nullptr; });
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
  void run(asio::awaitable<void> op);

 private:
  RemoteHost(std::string name, SSHConfig config, const LibsshTransport::Options& options,
             std::optional<std::filesystem::path> identity);
  template <class Done>
  void drive(const Done& done) {
    while (!done()) {
      io_.restart();
      // The transport holds work on io_ while an operation is pending, so this blocks.
      if (io_.run_one() == 0 && !done()) std::this_thread::yield();
    }
  }

  std::string name_;
  SSHConfig config_;
  std::optional<std::filesystem::path> identity_;
  asio::io_context io_;  // before the transport, which posts to it until destroyed
  std::shared_ptr<LibsshTransport> transport_;
};

}  // namespace vesk::app
