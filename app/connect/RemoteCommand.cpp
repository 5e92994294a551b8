// A remote command without a terminal: input passed on with flow control, output passed out,
// the exit status brought back.

#include "connect/RemoteCommand.hpp"

#include "common/Files.hpp"
#include "connect/ConnectSession.hpp"
#include "connect/TerminalReader.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <csignal>
#include <mutex>

namespace vesk::app {

namespace {

// Input read at a time (bytes): a pipe's capacity, few enough round trips to the transport's
// thread for a large input.
constexpr std::size_t inputChunk = 64 * 1024;

// One chunk of input in flight at a time: the reader waits until it has gone, so a large
// input never piles up in memory.
struct Flow {
  std::mutex mutex;
  std::condition_variable moved;
  bool busy = false;
  bool stop = false;
  void release(bool stopping) {
    std::lock_guard lock(mutex);
    busy = false;
    stop = stop || stopping;
    moved.notify_all();
  }
};

// Parameters by value: the frame must not lean on a closure that may be gone when it runs.
asio::awaitable<void> passInput(LibsshTransport* transport, std::shared_ptr<Flow> flow,
                                Bytes bytes) {
  // A failed send means the shell or the connection is gone, which the watch sees.
  [[maybe_unused]] const auto sent = co_await transport->send(std::move(bytes));
  flow->release(false);
}

asio::awaitable<void> endInput(LibsshTransport* transport) {
  [[maybe_unused]] const auto ended = co_await transport->closeShellInput();
}

struct Outcome {
  int status = commandFailed;
  std::string reason;  // empty when the command ended
};

asio::awaitable<Outcome> runToEnd(LibsshTransport& transport, int inFd,
                                  std::shared_ptr<bool> outputGone,
                                  std::shared_ptr<std::string> dropReason) {
  auto ex = co_await asio::this_coro::executor;
  auto opened = co_await transport.openShell("dumb", 80, 24);
  if (!opened) co_return Outcome{commandFailed, describe(opened.error())};

  auto flow = std::make_shared<Flow>();
  auto* t = &transport;
  auto reader = std::make_unique<TerminalReader>(
      inFd,
      [ex, flow, t](Bytes bytes) {
        std::unique_lock lock(flow->mutex);
        if (flow->stop) return;
        flow->busy = true;
        asio::co_spawn(ex, passInput(t, flow, std::move(bytes)), asio::detached);
        flow->moved.wait(lock, [&] { return !flow->busy || flow->stop; });
      },
      [ex, t] { asio::co_spawn(ex, endInput(t), asio::detached); }, inputChunk);

  Outcome outcome;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
    if (*outputGone) break;  // as ssh, whose SIGPIPE ends it quietly
    // An empty write tells a closed channel (the command ended) from a lost link.
    const auto probe = co_await transport.send(Bytes{});
    if (probe) continue;
    if (probe.error().is<TransportError::NoShell>() && transport.isConnected()) {
      outcome.status = transport.shellExitStatus().value_or(commandFailed);
    } else {
      outcome.reason = "the connection was lost while the command ran";
      if (!dropReason->empty()) outcome.reason += " (" + *dropReason + ")";
    }
    break;
  }
  flow->release(true);
  reader.reset();
  co_return outcome;
}

}  // namespace

int runRemoteCommand(const std::string& host, const HostOptions& hosts, const std::string& command,
                     int inFd, int outFd, int errFd, std::ostream& err) {
  std::signal(SIGPIPE, SIG_IGN);
  auto remote = RemoteHost::connect(host, hosts);
  if (!remote) {
    err << "vesk: " << remote.error() << "\n";
    return commandFailed;
  }
  auto& transport = *(*remote)->transport();
  auto outputGone = std::make_shared<bool>(false);
  auto dropReason = std::make_shared<std::string>();
  const auto passTo = [outputGone](int fd) {
    return [outputGone, fd](std::span<const std::uint8_t> chunk) {
      if (*outputGone) return;
      const std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      if (!writeAll(fd, bytes)) *outputGone = true;
    };
  };
  transport.setShellStart({.command = command, .pty = false});
  transport.setOnOutput(passTo(outFd));
  transport.setOnErrorOutput(passTo(errFd));
  transport.setOnDrop([dropReason](const std::string& reason) { *dropReason = reason; });
  const auto outcome = (*remote)->run(runToEnd(transport, inFd, outputGone, dropReason));
  transport.setOnOutput({});
  transport.setOnErrorOutput({});
  if (!outcome.reason.empty()) err << "vesk: " << outcome.reason << "\n";
  return outcome.status;
}

}  // namespace vesk::app
