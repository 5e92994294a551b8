#pragma once

// The listening side of the bridge: one request line per connection, refused unless it
// carries the capability token, answered by MCPBridgeHandler::handle.

#include <vesk/core/MCPBridgeHandler.hpp>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace vesk::demo {

struct BridgeOperations {
  MCPBridgeHandler::ListHosts listHosts;
  MCPBridgeHandler::PolicyFor policyFor;
  MCPBridgeHandler::Approve approve;
  MCPBridgeHandler::Execute execute;
  // Told about every answered request and every refused connection.
  std::function<void(const MCPBridge::Request&, const MCPBridge::Response&)> answered;
  std::function<void(std::string_view why)> refused;
};

// 32 bytes from the OS's random source, as 64 hexadecimal digits.
std::string newToken();

// Writes `token` to `path` readable and writable by the owner alone, replacing any file
// there. Returns false (with errno set) on failure.
bool writeTokenFile(const std::string& path, const std::string& token);

// Comparison whose time depends only on the expected token's length.
bool sameToken(std::string_view given, std::string_view expected);

class BridgeServer {
 public:
  // A request line longer than this is refused: nothing the gateway sends comes near it.
  static constexpr std::size_t kMaxRequestLine = 1024 * 1024;

  // Binds at `path`, replacing a stale socket file; fails when another process is already
  // listening there or binding fails (the error says which).
  static std::expected<std::unique_ptr<BridgeServer>, std::string> listen(
      asio::io_context& io, const std::string& path, std::string token,
      BridgeOperations operations);

  // Accepts until the io_context stops; each connection is served on its own.
  asio::awaitable<void> run();

  const std::string& token() const { return token_; }

  BridgeServer(asio::io_context& io, asio::local::stream_protocol::acceptor acceptor,
               std::string token, BridgeOperations operations);

 private:
  asio::awaitable<void> serve(asio::local::stream_protocol::socket socket);

  asio::io_context& io_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::string token_;
  BridgeOperations operations_;
};

}  // namespace vesk::demo
