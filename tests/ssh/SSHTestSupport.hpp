#pragma once

// Drives LibsshTransport from a test: one io_context for the whole test (shell output is
// posted to the executor that opened the shell, so it must outlive the transport), and
// the configuration that reaches the loopback sshd.

#include "support/SSHServer.hpp"
#include "support/SessionSupport.hpp"
#include <vesk/ssh/LibsshTransport.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#define VESK_SHARED_SSHD(server)                                 \
  std::string vesk_sshd_why_not_;                                \
  auto* server = ::vesk::test::sharedServer(vesk_sshd_why_not_); \
  if (!server) GTEST_SKIP() << "no OpenSSH server for this test: " << vesk_sshd_why_not_

namespace vesk::test {

// One sshd for every test of the program (starting one takes seconds); stopped at exit.
// Tests must not kill or restart it.
inline SSHServer* sharedServer(std::string& whyNot) {
  static std::string why;
  static const std::unique_ptr<SSHServer> server = SSHServer::start(why);
  whyNot = why;
  return server.get();
}

// Runs `op` on `io` until it completes; work posted meanwhile (shell output) runs too.
template <class T>
T await(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  while (!result && !failure) {
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void await(asio::io_context& io, asio::awaitable<void> op) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done) {
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
  }
  if (failure) std::rethrow_exception(failure);
}

// Runs `io` until `ready()` holds or `limit` passes; returns ready().
inline bool runUntil(asio::io_context& io, const std::function<bool()>& ready,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    if (io.run_for(std::chrono::milliseconds(5)) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return ready();
}

// Reaches `server` directly, or through a relay at `port` (whose host key entry is then
// added to a known-hosts file beside the server's).
inline SSHConfig serverConfig(const SSHServer& server, std::int64_t port = 0) {
  auto knownHosts = server.knownHosts();
  if (port != 0) {
    const auto key = readFile(server.hostKey().string() + ".pub");
    knownHosts = server.dir() / ("known_hosts_" + std::to_string(port));
    writeFile(knownHosts,
              "[127.0.0.1]:" + std::to_string(port) + " " + key.substr(0, key.rfind(' ')) + "\n");
  }
  return SSHConfig{.host = "127.0.0.1",
                   .port = port != 0 ? port : server.port(),
                   .username = server.user(),
                   .auth = {SSHConfig::Auth::PrivateKey{server.userKey().string(), std::nullopt}},
                   .knownHostsPath = knownHosts.string()};
}

inline Bytes randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  Bytes out(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const auto v = gen();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = std::uint8_t(v >> (8 * j));
  }
  return out;
}

// Tests keep the agent, the user's keys and the user's configuration out of the way.
inline LibsshTransport::Options quietOptions() {
  LibsshTransport::Options options;
  options.connectTimeout = std::chrono::milliseconds(5000);
  options.agentSocket = "";
  options.defaultKeyDirectory = "/nonexistent";
  return options;
}

}  // namespace vesk::test
