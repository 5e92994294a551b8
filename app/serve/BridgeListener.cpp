// The bridge socket: who may talk to it, what a request line must hold, and the bounds.

#include "serve/BridgeListener.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly when optimising with
// the sanitizers and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vesk::app {

// One accepted connection.
struct BridgeListener::Connection {
  explicit Connection(Socket accepted) : socket(std::move(accepted)) {}
  Socket socket;
  bool crowdedOut = false;  // closed for a newer connection while it read its request
};

std::string_view describe(Refusal refusal) {
  switch (refusal) {
    case Refusal::unreadable:
      return "a request that cannot be read";
    case Refusal::noToken:
      return "a request without a token";
    case Refusal::wrongToken:
      return "a request with a wrong token";
  }
  return "a refused request";
}

bool sameToken(std::string_view given, std::string_view expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    difference = static_cast<unsigned char>(difference | (g ^ expected[i]));
  }
  return difference == 0;
}

std::expected<MCPBridge::Request, Refusal> checkRequestLine(std::string_view line,
                                                            std::string_view token) {
  auto request = MCPBridge::decodeRequest(
      std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!request) return std::unexpected(Refusal::unreadable);
  if (!request->token) return std::unexpected(Refusal::noToken);
  // An empty expected token would let an empty one in: never valid.
  if (token.empty() || !sameToken(*request->token, token)) {
    return std::unexpected(Refusal::wrongToken);
  }
  return std::move(*request);
}

std::expected<std::unique_ptr<BridgeListener>, std::string> BridgeListener::listen(
    asio::any_io_executor executor, const std::string& path, std::string token, uid_t allowedUid,
    ListenerHooks hooks, ListenerLimits limits) {
  using asio::local::stream_protocol;
  struct stat existing{};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return std::unexpected(path + " exists and is not a socket; remove it first");
    }
    // Someone answering at the path is a live application; a socket nobody answers is stale.
    stream_protocol::socket probe(executor);
    std::error_code error;
    probe.connect(stream_protocol::endpoint(path), error);
    if (!error) return std::unexpected("another vesk serve is already answering at " + path);
    ::unlink(path.c_str());
  }
  std::error_code error;
  stream_protocol::acceptor acceptor(executor);
  acceptor.open(stream_protocol(), error);
  if (!error) {
    // Created private: no other user may connect even for the moment before a chmod.
    const mode_t old = ::umask(0177);
    acceptor.bind(stream_protocol::endpoint(path), error);
    ::umask(old);
  }
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected("cannot listen at " + path + ": " + error.message());
  return std::make_unique<BridgeListener>(executor, std::move(acceptor), path, std::move(token),
                                          allowedUid, std::move(hooks), limits);
}

BridgeListener::BridgeListener(asio::any_io_executor executor,
                               asio::local::stream_protocol::acceptor acceptor, std::string path,
                               std::string token, uid_t allowedUid, ListenerHooks hooks,
                               ListenerLimits limits)
    : executor_(executor),
      acceptor_(std::move(acceptor)),
      path_(std::move(path)),
      token_(std::move(token)),
      allowedUid_(allowedUid),
      hooks_(std::move(hooks)),
      limits_(limits),
      slotFree_(executor) {}

BridgeListener::~BridgeListener() { stop(); }

void BridgeListener::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  slotFree_.cancel();
  for (const auto& connection : open_) connection->socket.close(ignored);
  ::unlink(path_.c_str());
}

asio::awaitable<void> BridgeListener::run() {
  while (!stopped_) {
    while (active_ >= limits_.maxConnections && !stopped_) {
      // Woken by cancel() when a connection ends; the kernel's backlog holds the rest.
      slotFree_.expires_at(asio::steady_timer::time_point::max());
      std::error_code ignored;
      co_await slotFree_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (stopped_) break;
    std::error_code error;
    auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (stopped_ || error == asio::error::operation_aborted) break;
    if (error) {
      // Out of descriptors, say: pause rather than spin.
      asio::steady_timer pause(executor_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    ++active_;
    open_.insert(connection);
    if (reading_.size() >= limits_.maxReading) {
      // The oldest silent one makes room. An agent sends its line at once, so one whose
      // bytes wait unread (we accepted faster than we read) is an agent, and stays.
      const auto silent = std::ranges::find_if(reading_, [](const auto& candidate) {
        int waiting = 0;
        return ::ioctl(candidate->socket.native_handle(), FIONREAD, &waiting) == 0 && waiting == 0;
      });
      if (silent != reading_.end()) {
        auto oldest = std::move(*silent);
        reading_.erase(silent);
        oldest->crowdedOut = true;
        std::error_code ignored;
        oldest->socket.close(ignored);
      }
    }
    reading_.push_back(connection);
    asio::co_spawn(executor_, serve(connection), asio::detached);
  }
}

namespace {

// Reads past the request until the client closes its end: the gateway sends nothing more,
// so the end of the stream means it has gone.
asio::awaitable<void> watchForHangup(std::shared_ptr<asio::local::stream_protocol::socket> socket,
                                     std::shared_ptr<Hangup> hangup,
                                     std::shared_ptr<bool> answered) {
  std::array<char, 256> sink{};
  for (;;) {
    std::error_code error;
    co_await socket->async_read_some(asio::buffer(sink),
                                     asio::redirect_error(asio::use_awaitable, error));
    if (*answered) co_return;
    if (error) {
      hangup->fire();
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> BridgeListener::serve(std::shared_ptr<Connection> connection) {
  struct Release {
    BridgeListener* self;
    std::shared_ptr<Connection> connection;
    ~Release() {
      std::error_code ignored;
      connection->socket.close(ignored);
      self->open_.erase(connection);
      self->reading_.remove(connection);
      --self->active_;
      self->slotFree_.cancel();
    }
  } release{this, connection};
  auto socket = std::shared_ptr<Socket>(connection, &connection->socket);

  Peer peer;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    if (hooks_.refused) hooks_.refused(peer, "a peer whose credentials cannot be read");
    co_return;
  }
  peer = Peer{credentials.pid, credentials.uid};
  if (peer.uid != allowedUid_) {
    if (hooks_.refused) hooks_.refused(peer, "a process of another user");
    co_return;
  }

  std::string line;
  std::error_code error;
  {
    asio::steady_timer timeout(executor_, limits_.requestTime);
    // Cancelled, not closed: the refusal is recorded before the peer sees the end.
    timeout.async_wait([socket](std::error_code e) {
      if (!e) socket->cancel(e);
    });
    // The gateway keeps its side open: the line feed, not end of stream, ends the request.
    co_await asio::async_read_until(*socket, asio::dynamic_buffer(line, limits_.maxRequestLine),
                                    '\n', asio::redirect_error(asio::use_awaitable, error));
    timeout.cancel();
  }
  reading_.remove(connection);
  if (error) {
    // A connection closed without a byte is no request (a probe for a live listener).
    if (line.empty() && error == asio::error::eof) co_return;
    if (hooks_.refused) {
      hooks_.refused(
          peer, connection->crowdedOut            ? "no request line before newer connections came"
                : error == asio::error::not_found ? "a request line over the size limit"
                : error == asio::error::operation_aborted || error == asio::error::bad_descriptor
                    ? "no request line in time"
                    : "no complete request line");
    }
    co_return;
  }
  line.resize(line.find('\n') + 1);
  auto request = checkRequestLine(line, token_);
  if (!request) {
    // Closing without an answer: the gateway shows its application-not-running text.
    if (hooks_.refused) hooks_.refused(peer, describe(request.error()));
    co_return;
  }

  auto hangup = std::make_shared<Hangup>();
  auto answered = std::make_shared<bool>(false);
  asio::co_spawn(executor_, watchForHangup(socket, hangup, answered), asio::detached);
  auto answering = hooks_.answer(std::move(*request), peer, hangup);
  const MCPBridge::Response response = co_await std::move(answering);
  *answered = true;
  if (hangup->happened() || !socket->is_open()) co_return;
  const auto bytes = MCPBridge::encode(response);
  if (!bytes) co_return;
  co_await asio::async_write(*socket, asio::buffer(*bytes),
                             asio::redirect_error(asio::use_awaitable, error));
}

}  // namespace vesk::app
