// The session's transport, remembering how the last connect failed: SessionManager counts
// every failed reconnect alike, but a changed host key must stop the session at once.
#pragma once

#include <vesk/core/SSHTransport.hpp>
#include <vesk/ssh/LibsshTransport.hpp>

#include <memory>
#include <optional>

namespace vesk::app {

// Wraps a LibsshTransport and passes shell, data, resize and file calls straight to it, handing
// back the inner awaitables unchanged. Of the transport calls, only connect adds a step: it waits
// for the inner result, then stores the error or clears the stored one, so a caller that sees a
// connect fail can look at lastConnectError for the cause. Once shutdown has dropped the inner
// pointer, forwarding would dereference null, so shutdown has to be the last call.
class WatchedTransport final : public SSHTransport {
 public:
  explicit WatchedTransport(std::shared_ptr<LibsshTransport> inner) : inner_(std::move(inner)) {}

  LibsshTransport& inner() { return *inner_; }
  // Stops the connection's thread; afterwards nothing may call this transport.
  void shutdown() { inner_.reset(); }
  // Empty until a connect has failed, and again after one succeeds. While a new attempt runs it
  // still holds the previous failure. The reference follows the member, so copy the value to keep
  // it across another connect.
  const std::optional<TransportError>& lastConnectError() const { return lastConnectError_; }

  bool isConnected() const override { return inner_->isConnected(); }
  const OutputHandler& onOutput() const override { return inner_->onOutput(); }
  void setOnOutput(OutputHandler handler) override { inner_->setOnOutput(std::move(handler)); }
  // A coroutine that writes lastConnectError_ after the inner connect completes, so this object
  // must outlive the wait.
  asio::awaitable<std::expected<void, TransportError>> connect(SSHConfig config) override;
  asio::awaitable<void> disconnect() override { return inner_->disconnect(); }
  asio::awaitable<std::expected<void, TransportError>> openShell(std::string termType,
                                                                 std::int64_t cols,
                                                                 std::int64_t rows) override {
    return inner_->openShell(std::move(termType), cols, rows);
  }
  asio::awaitable<std::expected<void, TransportError>> send(Bytes data) override {
    return inner_->send(std::move(data));
  }
  asio::awaitable<std::expected<void, TransportError>> resize(std::int64_t cols,
                                                              std::int64_t rows) override {
    return inner_->resize(cols, rows);
  }
  asio::awaitable<std::expected<std::optional<SFTPEntry>, TransportError>> stat(
      std::string path) override {
    return inner_->stat(std::move(path));
  }
  asio::awaitable<std::expected<std::vector<SFTPEntry>, TransportError>> list(
      std::string path) override {
    return inner_->list(std::move(path));
  }
  using SSHTransport::upload;
  // Declaring this override would hide the other upload overloads of the base; the
  // using-declaration above keeps them callable on this class.
  asio::awaitable<std::expected<void, TransportError>> upload(Bytes data, std::string path,
                                                              bool resume,
                                                              Progress progress) override {
    return inner_->upload(std::move(data), std::move(path), resume, std::move(progress));
  }
  asio::awaitable<std::expected<Bytes, TransportError>> download(std::string path,
                                                                 Progress progress) override {
    return inner_->download(std::move(path), std::move(progress));
  }

 private:
  std::shared_ptr<LibsshTransport> inner_;
  std::optional<TransportError> lastConnectError_;
};

}  // namespace vesk::app
