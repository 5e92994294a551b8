// The listening side of the bridge socket: one request line per connection, from a process of
// our own user that presents the capability token, answered by the application and closed.
#pragma once

#include "serve/Hangup.hpp"
#include <vesk/core/MCPBridgeProtocol.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vesk::app {

// Who is on the other end of a connection (SO_PEERCRED).
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
};

// Why a request line is not answered.
enum class Refusal {
  unreadable,  // not a request record
  noToken,     // no token member
  wrongToken,  // a token other than ours
};
std::string_view describe(Refusal refusal);

// Decodes one request line and checks its token in constant time.
std::expected<MCPBridge::Request, Refusal> checkRequestLine(std::string_view line,
                                                            std::string_view token);

// Comparison whose time depends only on the expected token's length.
bool sameToken(std::string_view given, std::string_view expected);

struct ListenerHooks {
  // Answers an accepted request; `hangup` fires if the client goes away meanwhile.
  std::function<asio::awaitable<MCPBridge::Response>(MCPBridge::Request, Peer,
                                                     std::shared_ptr<Hangup> hangup)>
      answer;
  // Told of every connection closed without an answer.
  std::function<void(const Peer&, std::string_view why)> refused;
};

struct ListenerLimits {
  std::size_t maxRequestLine = 1024 * 1024;  // far above anything the gateway sends
  // To send the request line: vesk-mcp sends it at once, so a connection silent this long is
  // not an agent.
  std::chrono::milliseconds requestTime{2'000};
  // Connections still sending their request line; a newer one closes the oldest of them, so
  // silent connections cannot keep an agent out.
  std::size_t maxReading = 64;
  // Open at once, those being answered included; the rest wait in the backlog.
  std::size_t maxConnections = 256;
};

class BridgeListener {
 public:
  // Binds at `path` (socket mode 0600) and accepts peers whose uid is `allowedUid`. A live
  // listener at the path is an error; a stale socket file is replaced; any other file there
  // is left alone and is an error.
  static std::expected<std::unique_ptr<BridgeListener>, std::string> listen(
      asio::any_io_executor executor, const std::string& path, std::string token, uid_t allowedUid,
      ListenerHooks hooks, ListenerLimits limits = {});

  // Accepts until stop(). The listener must outlive it.
  asio::awaitable<void> run();
  // Stops accepting, closes the connections not yet answered and removes the socket file.
  void stop();

  BridgeListener(asio::any_io_executor executor, asio::local::stream_protocol::acceptor acceptor,
                 std::string path, std::string token, uid_t allowedUid, ListenerHooks hooks,
                 ListenerLimits limits);
  ~BridgeListener();

 private:
  using Socket = asio::local::stream_protocol::socket;
  struct Connection;
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);

  asio::any_io_executor executor_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::string path_;
  std::string token_;
  uid_t allowedUid_;
  ListenerHooks hooks_;
  ListenerLimits limits_;
  std::size_t active_ = 0;
  asio::steady_timer slotFree_;
  std::set<std::shared_ptr<Connection>> open_;
  std::list<std::shared_ptr<Connection>> reading_;  // oldest first
  bool stopped_ = false;
};

}  // namespace vesk::app
