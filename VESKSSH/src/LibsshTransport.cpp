// The façade: every operation is handed to the I/O thread by one call path (perform), and
// its result comes back on the caller's executor.

#include "Worker.hpp"
#include <vesk/core/SFTPPath.hpp>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <tuple>

namespace vesk {

using namespace detail::libssh;

namespace {

using Worker = LibsshTransport::Worker;

// Runs `job` on the I/O thread with a Completion<T> that resumes the caller on its own
// executor; the caller's cancellation slot raises the flag the long transfers watch.
template <class T, class Job>
asio::awaitable<T> onWorker(std::shared_ptr<Worker> worker, Job job) {
  auto initiate = [worker, job = std::move(job)](auto handler) mutable {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<Worker> weak = worker;
      slot.assign([cancel, weak](asio::cancellation_type) {
        cancel->store(true);
        if (auto w = weak.lock()) w->wake();
      });
    }
    Completion<T> done(std::move(handler), std::move(cancel));
    worker->submit(
        [job = std::move(job), done = std::move(done)]() mutable { job(std::move(done)); });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiate),
                                                                          asio::use_awaitable);
  co_return co_await std::move(op);
}

// Calls the worker's `member` on its thread with `args` (moved there), and resumes the
// caller with the result.
template <class R, class... Params, class... Args>
asio::awaitable<R> perform(std::shared_ptr<Worker> worker,
                           void (Worker::*member)(Completion<R>, Params...), Args... args) {
  auto* w = worker.get();
  auto op = onWorker<R>(std::move(worker), [w, member, bound = std::make_tuple(std::move(args)...)](
                                               Completion<R> done) mutable {
    std::apply([&](auto&... a) { (w->*member)(std::move(done), std::move(a)...); }, bound);
  });
  co_return co_await std::move(op);
}

}  // namespace

LibsshTransport::LibsshTransport() : LibsshTransport(Options{}) {}

LibsshTransport::LibsshTransport(Options options)
    : worker_(std::make_shared<Worker>(std::move(options))) {}

LibsshTransport::~LibsshTransport() { worker_->stop(); }

bool LibsshTransport::isConnected() const { return worker_->connected.load(); }

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::connect(SSHConfig config) {
  std::string agent = worker_->options().agentSocket.value_or("");
  if (!worker_->options().agentSocket) {
    if (const char* sock = std::getenv("SSH_AUTH_SOCK")) agent = sock;
  }
  auto op = perform(worker_, &Worker::connect, std::move(config), std::move(agent));
  co_return co_await std::move(op);
}

asio::awaitable<void> LibsshTransport::disconnect() {
  auto op = perform(worker_, &Worker::disconnect);
  co_await std::move(op);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::openShell(
    std::string termType, std::int64_t cols, std::int64_t rows) {
  auto ex = co_await asio::this_coro::executor;
  auto op = perform(worker_, &Worker::openShell, std::move(termType), cols, rows,
                    Executor(std::move(ex)), onOutput_);
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::send(Bytes data) {
  auto op = perform(worker_, &Worker::send, std::move(data));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::resize(std::int64_t cols,
                                                                             std::int64_t rows) {
  auto op = perform(worker_, &Worker::resize, cols, rows);
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<std::optional<SFTPEntry>, TransportError>> LibsshTransport::stat(
    std::string path) {
  auto op = perform(worker_, &Worker::stat, std::move(path));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<std::vector<SFTPEntry>, TransportError>> LibsshTransport::list(
    std::string path) {
  auto op = perform(worker_, &Worker::list, std::move(path));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::upload(Bytes data,
                                                                             std::string path,
                                                                             bool resume,
                                                                             Progress progress) {
  auto op =
      uploadBytes(std::move(data), std::move(path), resume, std::nullopt, std::move(progress));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::uploadWithMode(
    Bytes data, std::string path, std::uint32_t mode) {
  auto op = uploadBytes(std::move(data), std::move(path), false, mode & 07777u, {});
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::uploadBytes(
    Bytes data, std::string path, bool resume, std::optional<std::uint32_t> mode,
    Progress progress) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Source> source = std::make_unique<MemorySource>(std::move(data));
  auto op = perform(worker_, &Worker::upload, std::move(source), std::move(path), resume, mode,
                    Reporter(std::move(progress), ex));
  auto sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(std::get<TransportError>(sent.error()));
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<void, UploadFileError>> LibsshTransport::uploadFile(
    std::filesystem::path local, std::string path, bool resume, Progress progress) {
  auto ex = co_await asio::this_coro::executor;
  auto source = openFileSource(local);
  if (!source) co_return std::unexpected(UploadFileError{std::move(source.error())});
  auto op = perform(worker_, &Worker::upload, std::move(*source), std::move(path), resume,
                    std::optional<std::uint32_t>(), Reporter(std::move(progress), ex));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<Bytes, TransportError>> LibsshTransport::download(std::string path,
                                                                                Progress progress) {
  auto ex = co_await asio::this_coro::executor;
  // The sink is filled on the I/O thread and read here only after the completion, which
  // is posted after its last use there.
  auto sink = std::make_shared<MemorySink>();
  auto op = perform(worker_, &Worker::download, std::move(path), std::shared_ptr<Sink>(sink),
                    Reporter(std::move(progress), ex));
  auto fetched = co_await std::move(op);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return std::move(sink->data);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::downloadFile(
    std::string path, std::filesystem::path local, bool resume, Progress progress) {
  auto ex = co_await asio::this_coro::executor;
  auto sink = openSideFile(local.string() + std::string(SFTPPath::partSuffix), resume);
  if (!sink) co_return std::unexpected(TransportError::sftp(std::move(sink.error())));
  auto op = perform(worker_, &Worker::download, std::move(path), std::move(*sink),
                    Reporter(std::move(progress), ex));
  co_return co_await std::move(op);
}

}  // namespace vesk
