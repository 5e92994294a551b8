#include "BridgeServer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly when optimising with
// the sanitizers and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vesk::demo {

namespace {

// A client that connects and then says nothing is dropped after this long.
constexpr std::chrono::seconds kRequestTimeout{30};

}  // namespace

std::string newToken() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0)
      filled += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      std::abort();  // no random source: no safe token to offer
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 0xF];
  }
  return token;
}

bool writeTokenFile(const std::string& path, const std::string& token) {
  // Created afresh with O_EXCL so a file planted there earlier, or a link, is never reused.
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = token + "\n";
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t written = 0;
  while (ok && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n > 0)
      written += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      ok = false;
  }
  return ::close(fd) == 0 && ok;
}

bool sameToken(std::string_view given, std::string_view expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    difference = static_cast<unsigned char>(difference | (g ^ expected[i]));
  }
  return difference == 0;
}

std::expected<std::unique_ptr<BridgeServer>, std::string> BridgeServer::listen(
    asio::io_context& io, const std::string& path, std::string token, BridgeOperations operations) {
  using asio::local::stream_protocol;
  {
    // Someone answering at the path is a live application; a file nobody answers is stale.
    stream_protocol::socket probe(io);
    std::error_code error;
    probe.connect(stream_protocol::endpoint(path), error);
    if (!error) return std::unexpected("another application is already listening at " + path);
  }
  ::unlink(path.c_str());
  std::error_code error;
  stream_protocol::acceptor acceptor(io);
  acceptor.open(stream_protocol(), error);
  if (!error) acceptor.bind(stream_protocol::endpoint(path), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected("cannot listen at " + path + ": " + error.message());
  // The token is the real guard; this keeps other users from even connecting.
  ::chmod(path.c_str(), 0600);
  return std::make_unique<BridgeServer>(io, std::move(acceptor), std::move(token),
                                        std::move(operations));
}

BridgeServer::BridgeServer(asio::io_context& io, asio::local::stream_protocol::acceptor acceptor,
                           std::string token, BridgeOperations operations)
    : io_(io),
      acceptor_(std::move(acceptor)),
      token_(std::move(token)),
      operations_(std::move(operations)) {}

asio::awaitable<void> BridgeServer::run() {
  for (;;) {
    std::error_code error;
    auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> BridgeServer::serve(asio::local::stream_protocol::socket accepted) {
  // Shared with the timeout's handler, which may run after this coroutine has finished.
  const auto connection =
      std::make_shared<asio::local::stream_protocol::socket>(std::move(accepted));
  auto& socket = *connection;
  std::string line;
  std::error_code error;
  {
    asio::steady_timer timeout(io_, kRequestTimeout);
    timeout.async_wait([connection](std::error_code e) {
      if (!e) connection->close(e);
    });
    // The gateway keeps its side open: the line feed, not end of stream, ends the request.
    co_await asio::async_read_until(socket, asio::dynamic_buffer(line, kMaxRequestLine), '\n',
                                    asio::redirect_error(asio::use_awaitable, error));
    timeout.cancel();
  }
  if (error) {
    if (operations_.refused) operations_.refused("no complete request line");
    co_return;
  }
  line.resize(line.find('\n') + 1);
  const auto request = MCPBridge::decodeRequest(
      std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!request) {
    if (operations_.refused) operations_.refused("a request that cannot be read");
    co_return;
  }
  if (!request->token || !sameToken(*request->token, token_)) {
    // Closing without an answer: the gateway shows its application-not-running text.
    if (operations_.refused) operations_.refused(request->token ? "a wrong token" : "no token");
    co_return;
  }
  // Made in a statement of its own: GCC 12 may destroy temporaries of a full-expression
  // that holds co_await twice.
  auto answering = MCPBridgeHandler::handle(*request, operations_.listHosts, operations_.policyFor,
                                            operations_.approve, operations_.execute);
  const MCPBridge::Response response = co_await std::move(answering);
  if (operations_.answered) operations_.answered(*request, response);
  const auto bytes = MCPBridge::encode(response);
  if (!bytes) co_return;
  co_await asio::async_write(socket, asio::buffer(*bytes),
                             asio::redirect_error(asio::use_awaitable, error));
}

}  // namespace vesk::demo
