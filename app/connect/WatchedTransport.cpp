// The session's transport, with the last connect failure kept.

#include "connect/WatchedTransport.hpp"

namespace vesk::app {

asio::awaitable<std::expected<void, TransportError>> WatchedTransport::connect(SSHConfig config) {
  auto op = inner_->connect(std::move(config));
  auto result = co_await std::move(op);
  if (result) {
    lastConnectError_.reset();
  } else {
    lastConnectError_ = result.error();
  }
  co_return result;
}

}  // namespace vesk::app
