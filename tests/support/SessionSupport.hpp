#pragma once

// Fixtures for tests of the session layer and of code written against SSHTransport: run one
// coroutine to completion on a local io_context, a transport that logs every call before
// passing it to a MockTransport, and printers so failures show values.

#include <vesk/core/ConnectionState.hpp>
#include <vesk/core/MockTransport.hpp>
#include <vesk/core/SSHTransport.hpp>
#include <vesk/core/ScrollbackRing.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::test {

// Runs `operation` (and whatever it spawns on the same context) to completion and returns
// its result. An exception escaping the coroutine is rethrown here, failing the test.
template <class T>
T runAwait(asio::awaitable<T> operation) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void runAwait(asio::awaitable<void> operation) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Runs the operations side by side on one io_context until all are done, in the order
// given up to their first suspension. An exception escaping any of them is rethrown.
template <class... Ops>
void runTogether(Ops&&... operations) {
  asio::io_context io;
  std::exception_ptr failure;
  (asio::co_spawn(io, std::forward<Ops>(operations),
                  [&](std::exception_ptr e) {
                    if (e && !failure) failure = e;
                  }),
   ...);
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Lets the other coroutines of the executor run once, as a network round trip would.
inline asio::awaitable<void> yieldOnce() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string textOf(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Forwards every call to `inner` after appending a line to `calls` and running `before`
// with that line, so a test can see the order of calls and act between them (drop the
// connection just before a given send, say). Lines: "connect", "disconnect",
// "openShell <term> <cols>x<rows>", "send <bytes as text>", "resize <cols>x<rows>",
// "stat <path>", "list <path>", "upload <path>", "download <path>". With `yieldEachCall`
// every call first lets other coroutines run, as a transport on a real network does, so
// operations overlap.
class RecordingTransport final : public SSHTransport {
 public:
  explicit RecordingTransport(std::shared_ptr<MockTransport> inner_) : inner(std::move(inner_)) {}

  std::shared_ptr<MockTransport> inner;
  std::vector<std::string> calls;
  std::function<void(std::string_view call)> before;
  bool yieldEachCall = false;
  // The `resume` flag of every upload, in order.
  std::vector<bool> uploadResumes;

  bool isConnected() const override { return inner->isConnected(); }
  const OutputHandler& onOutput() const override { return inner->onOutput(); }
  void setOnOutput(OutputHandler handler) override { inner->setOnOutput(std::move(handler)); }

  asio::awaitable<std::expected<void, TransportError>> connect(SSHConfig config) override {
    co_await enter("connect");
    co_return co_await inner->connect(std::move(config));
  }
  asio::awaitable<void> disconnect() override {
    co_await enter("disconnect");
    co_await inner->disconnect();
  }
  asio::awaitable<std::expected<void, TransportError>> openShell(std::string termType,
                                                                 std::int64_t cols,
                                                                 std::int64_t rows) override {
    co_await enter("openShell " + termType + " " + std::to_string(cols) + "x" +
                   std::to_string(rows));
    co_return co_await inner->openShell(std::move(termType), cols, rows);
  }
  asio::awaitable<std::expected<void, TransportError>> send(Bytes data) override {
    co_await enter("send " + textOf(data));
    co_return co_await inner->send(std::move(data));
  }
  asio::awaitable<std::expected<void, TransportError>> resize(std::int64_t cols,
                                                              std::int64_t rows) override {
    co_await enter("resize " + std::to_string(cols) + "x" + std::to_string(rows));
    co_return co_await inner->resize(cols, rows);
  }
  asio::awaitable<std::expected<std::optional<SFTPEntry>, TransportError>> stat(
      std::string path) override {
    co_await enter("stat " + path);
    co_return co_await inner->stat(std::move(path));
  }
  asio::awaitable<std::expected<std::vector<SFTPEntry>, TransportError>> list(
      std::string path) override {
    co_await enter("list " + path);
    co_return co_await inner->list(std::move(path));
  }
  using SSHTransport::upload;
  asio::awaitable<std::expected<void, TransportError>> upload(Bytes data, std::string path,
                                                              bool resume,
                                                              Progress progress) override {
    uploadResumes.push_back(resume);
    co_await enter("upload " + path);
    co_return co_await inner->upload(std::move(data), std::move(path), resume, std::move(progress));
  }
  asio::awaitable<std::expected<Bytes, TransportError>> download(std::string path,
                                                                 Progress progress) override {
    co_await enter("download " + path);
    co_return co_await inner->download(std::move(path), std::move(progress));
  }

 private:
  asio::awaitable<void> enter(std::string call) {
    if (yieldEachCall) co_await yieldOnce();
    calls.push_back(std::move(call));
    if (before) before(calls.back());
  }
};

}  // namespace vesk::test

namespace vesk {

inline void PrintTo(const TransportError& error, std::ostream* os) { *os << describe(error); }

inline void PrintTo(const ConnectionState& state, std::ostream* os) { *os << describe(state); }

inline void PrintTo(const ReconnectScheduler::Decision& decision, std::ostream* os) {
  if (const auto* retry = std::get_if<ReconnectScheduler::Retry>(&decision.value)) {
    *os << "retry(after: " << retry->after << ")";
  } else {
    *os << "stop(" << toString(std::get<ReconnectScheduler::Stop>(decision.value).reason) << ")";
  }
}

inline void PrintTo(const ScrollbackRing::Replay& replay, std::ostream* os) {
  if (const auto* delta = std::get_if<ScrollbackRing::Replay::Delta>(&replay.value)) {
    *os << "delta(" << delta->bytes.size() << " bytes)";
  } else {
    const auto& resync = std::get<ScrollbackRing::Replay::Resync>(replay.value);
    *os << "resync(base: " << resync.base << ", " << resync.bytes.size() << " bytes)";
  }
}

inline void PrintTo(const SFTPEntry& entry, std::ostream* os) {
  *os << "{" << entry.path << " " << toString(entry.kind) << " size " << entry.size << " mode "
      << std::oct << entry.mode << std::dec << (entry.mtime ? " mtime" : "") << "}";
}

}  // namespace vesk
