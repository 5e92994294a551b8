// The façade: every operation is handed to the I/O thread by one call path (perform), and
// its result comes back on the caller's executor.

#include "Worker.hpp"
#include <vesk/core/SFTPPath.hpp>
#include <vesk/core/ShellQuote.hpp>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <sys/stat.h>
#include <tuple>

namespace vesk {

using namespace detail::libssh;

namespace {

using Worker = LibsshTransport::Worker;

// Runs `job` on the I/O thread with a Completion<T> that resumes the caller on its own
// executor; the caller's cancellation slot raises the flag the long transfers watch.
template <class T, class Job>
asio::awaitable<T> onWorker(std::shared_ptr<Worker> worker, Job job) {
  // Runs when the operation is awaited. The flag is shared by the completion, which takes it to
  // the I/O thread, and by the cancellation slot, which stays on the caller's side.
  auto initiate = [worker, job = std::move(job)](auto handler) mutable {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Taken before the handler is moved into the completion below; afterwards the handler no
    // longer has a slot to give.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // A weak pointer, so a slot left assigned does not keep the worker alive. The flag is raised
      // before wake, so the thread finds it set when it looks.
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
  // The job carries a plain pointer, since a shared one would let a job waiting in the worker keep
  // that same worker alive. The onWorker coroutine holds the shared pointer until the result is
  // back.
  auto* w = worker.get();
  auto op = onWorker<R>(std::move(worker), [w, member, bound = std::make_tuple(std::move(args)...)](
                                               Completion<R> done) mutable {
    // Turns the tuple back into parameters after the completion: perform(worker, &Worker::resize,
    // 80, 24) ends as w->resize(done, 80, 24). The arguments are moved out, so the job can run
    // only once.
    std::apply([&](auto&... a) { (w->*member)(std::move(done), std::move(a)...); }, bound);
  });
  co_return co_await std::move(op);
}

// The server's SHA-256 of the first `length` bytes of `path`, through its own head and
// sha256sum (POSIX sh, GNU coreutils or BusyBox); nothing where it cannot or will not say.
asio::awaitable<std::optional<std::string>> remoteDigest(std::shared_ptr<Worker> worker,
                                                         std::string path, std::uint64_t length) {
  // The script takes its operands as arguments, so the path is quoted once, for the login
  // shell that runs the command line.
  std::string command = "sh -c 'head -c \"$1\" -- \"$2\" | sha256sum' sh " +
                        std::to_string(length) + " " + shellQuote(path);
  // In the script, `sh` becomes $0, the length $1 and the path $2. For a length of 4096, head
  // passes on the first 4096 bytes and sha256sum hashes them from its standard input.
  auto op = perform(std::move(worker), &Worker::runCommand, std::move(command));
  auto ran = co_await std::move(op);
  // A failure of any kind gives nothing rather than an error, so a server without these tools does
  // not stop the transfer; planByDigest then leaves the decision to the sampled check.
  if (!ran || ran->exitStatus != 0 || ran->output.size() < 64) co_return std::nullopt;
  auto digest = ran->output.substr(0, 64);
  // Only lower case counts, because the result is compared as text with Sha256::hexDigest, which
  // writes lower case.
  const bool hex = std::all_of(digest.begin(), digest.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  // sha256sum puts a space after the digest. Without this test the first 64 digits of a longer
  // hexadecimal string would pass for a SHA-256.
  if (!hex || (ran->output.size() > 64 && ran->output[64] != ' ')) co_return std::nullopt;
  co_return digest;
}

// The plan for a part of `length` bytes whose local digest `ours` computes: continued when
// the server's digest matches, restarted when it does not, and left to the sampled check
// when the server gives none.
asio::awaitable<ResumePlan> planByDigest(std::shared_ptr<Worker> worker, std::string remotePath,
                                         std::uint64_t length,
                                         std::function<std::optional<std::string>()> ours,
                                         bool upload) {
  ResumePlan plan{.wanted = true};
  // An empty part has nothing to compare, so no command is run for it.
  if (length == 0) co_return plan;
  auto op = remoteDigest(std::move(worker), std::move(remotePath), length);
  const auto theirs = co_await std::move(op);
  if (!theirs) co_return plan;
  // The local digest is computed only once the server has answered, so a large file is not read
  // for nothing. It runs on the caller's executor, not on the I/O thread. If the local bytes
  // cannot be read, the empty result differs from `theirs` and the transfer restarts.
  if (ours() == theirs) {
    plan.verified = length;
  } else {
    plan.restart = partMismatch(upload);
  }
  co_return plan;
}

// Whole seconds since 1970 for the 32-bit time fields of SFTP. Fractions are cut off and earlier
// times become 0: 1.9 s gives 1, and -5 s gives 0.
std::uint32_t seconds(std::chrono::system_clock::time_point t) {
  return std::uint32_t(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
}

}  // namespace

LibsshTransport::LibsshTransport() : LibsshTransport(Options{}) {}

LibsshTransport::LibsshTransport(Options options)
    : worker_(std::make_shared<Worker>(std::move(options))) {}

// Stops the worker without necessarily destroying it: a coroutine still waiting for a result holds
// its own shared pointer.
LibsshTransport::~LibsshTransport() { worker_->stop(); }

bool LibsshTransport::isConnected() const { return worker_->connected.load(); }

// An agentSocket given in the options wins over SSH_AUTH_SOCK; with neither, the agent path is
// empty. onDrop_ is passed as it stands now, so assigning it later does not reach this connection.
asio::awaitable<std::expected<void, TransportError>> LibsshTransport::connect(SSHConfig config) {
  std::string agent = worker_->options().agentSocket.value_or("");
  if (!worker_->options().agentSocket) {
    if (const char* sock = std::getenv("SSH_AUTH_SOCK")) agent = sock;
  }
  auto op = perform(worker_, &Worker::connect, std::move(config), std::move(agent), onDrop_);
  co_return co_await std::move(op);
}

asio::awaitable<void> LibsshTransport::disconnect() {
  auto op = perform(worker_, &Worker::disconnect);
  co_await std::move(op);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::openShell(
    std::string termType, std::int64_t cols, std::int64_t rows) {
  // The caller's executor travels with the handlers. Those are passed by value too, so they must
  // be set before the shell is opened.
  auto ex = co_await asio::this_coro::executor;
  auto op = perform(worker_, &Worker::openShell, std::move(termType), cols, rows,
                    Executor(std::move(ex)), onOutput_, shellStart_, onErrorOutput_);
  co_return co_await std::move(op);
}

std::optional<int> LibsshTransport::shellExitStatus() const {
  const int status = worker_->shellExitStatus.load();
  // A negative value marks that no exit status is known, which keeps it apart from a real status
  // of 0.
  if (status < 0) return std::nullopt;
  return status;
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::closeShellInput() {
  auto op = perform(worker_, &Worker::closeShellInput);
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

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::makeDirectory(
    std::string path, std::uint32_t mode) {
  // An SFTP packet has a fixed order: the request id (0 here), the path, the attribute flags, then
  // the values those flags announce. The mask drops the file type bits, so 040755 is sent as 0755.
  auto packet = wire::Writer(wire::mkdir)
                    .u32(0)
                    .str(path)
                    .u32(wire::attrPermissions)
                    .u32(mode & 07777u)
                    .take();
  auto op = perform(worker_, &Worker::simpleRequest, std::move(packet), "mkdir " + path);
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::setAttributes(
    std::string path, std::optional<std::uint32_t> mode,
    std::optional<
        std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>
        times) {
  wire::Writer writer(wire::setstat);
  // The flags must name exactly the fields that follow, and the permissions come before the times.
  writer.u32(0).str(path).u32((mode ? std::uint32_t(wire::attrPermissions) : 0u) |
                              (times ? std::uint32_t(wire::attrTimes) : 0u));
  if (mode) writer.u32(*mode & 07777u);
  // The protocol wants the access time first, while the pair holds the modification time first:
  // {100 s, 200 s} goes out as 200, 100.
  if (times) writer.u32(seconds(times->second)).u32(seconds(times->first));
  auto op = perform(worker_, &Worker::simpleRequest, writer.take(), "setstat " + path);
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<LibsshTransport::CommandResult, TransportError>>
LibsshTransport::runCommand(std::string command) {
  auto op = perform(worker_, &Worker::runCommand, std::move(command));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::upload(Bytes data,
                                                                             std::string path,
                                                                             bool resume,
                                                                             Progress progress) {
  auto op = sendSource(std::make_unique<MemorySource>(std::move(data)), std::move(path),
                       FileOptions{.resume = resume, .progress = std::move(progress)}, {});
  auto sent = co_await std::move(op);
  // Reading from a MemorySource never fails, so the error is expected to be a TransportError;
  // std::get would throw if the variant held a local read error.
  if (!sent) co_return std::unexpected(std::get<TransportError>(sent.error()));
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::uploadWithMode(
    Bytes data, std::string path, std::uint32_t mode) {
  auto op = sendSource(std::make_unique<MemorySource>(std::move(data)), std::move(path),
                       FileOptions{.mode = mode & 07777u, .exactMode = true}, {});
  auto sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(std::get<TransportError>(sent.error()));
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<void, UploadFileError>> LibsshTransport::uploadFile(
    std::filesystem::path local, std::string path, bool resume, Progress progress) {
  auto op = sendFile(std::move(local), std::move(path),
                     FileOptions{.resume = resume, .progress = std::move(progress)});
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, UploadFileError>> LibsshTransport::sendFile(
    std::filesystem::path local, std::string path, FileOptions options) {
  // Opened before anything is asked of the server, so an unreadable local file costs no request.
  auto source = openFileSource(local);
  if (!source) co_return std::unexpected(UploadFileError{std::move(source.error())});
  TransferStart start;
  // These details only describe the file to onStart. If stat fails they keep their defaults and
  // the upload goes on.
  if (struct ::stat info{}; ::stat(local.c_str(), &info) == 0) {
    using std::chrono::system_clock;
    // Adds the two parts before converting to the clock's own unit: 5 s and 250000000 ns become
    // 5.25 s.
    const auto at = [](const timespec& t) {
      return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
    };
    start.mode = info.st_mode & 07777;
    start.mtime = at(info.st_mtim);
    start.atime = at(info.st_atim);
  }
  auto op = sendSource(std::move(*source), std::move(path), std::move(options), std::move(start));
  co_return co_await std::move(op);
}

// All uploads meet here, from memory or from a file. The resume plan is settled first, while this
// coroutine still owns the source; then source and plan move to the I/O thread together.
asio::awaitable<std::expected<void, UploadFileError>> LibsshTransport::sendSource(
    std::unique_ptr<detail::libssh::Source> source, std::string path, FileOptions options,
    TransferStart start) {
  auto ex = co_await asio::this_coro::executor;
  ResumePlan plan;
  if (options.resume) {
    plan.wanted = true;
    const auto side = path + std::string(SFTPPath::partSuffix);
    auto statOp = perform(worker_, &Worker::stat, side);
    const auto part = co_await std::move(statOp);
    // Three things can be absent in turn: an answer, the file, and a usable part. A part longer
    // than the source cannot be a prefix of it, so 12 MB left on the server for a 10 MB source
    // gets no digest. The plan then still says that resuming is wanted, with nothing verified.
    if (part && *part && (*part)->kind == SFTPEntry::Kind::file &&
        (*part)->size <= source->size()) {
      // A plain pointer is enough because the plan is awaited before the source is moved into the
      // upload below. Moving the source earlier would leave the digest function reading through an
      // object it no longer controls.
      auto* read = source.get();
      const auto length = (*part)->size;
      auto planOp = planByDigest(
          worker_, side, length, [read, length] { return prefixDigest(*read, length); }, true);
      plan = co_await std::move(planOp);
    }
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> times;
  if (options.times) times.emplace(seconds(options.times->first), seconds(options.times->second));
  // `source`, `path` and the callbacks are moved out here and must not be used afterwards. Both
  // reporters get the caller's executor.
  UploadPlan upload{.source = std::move(source),
                    .path = std::move(path),
                    .resume = std::move(plan),
                    .mode = options.mode,
                    .exactMode = options.exactMode,
                    .times = times,
                    .progress = Reporter(std::move(options.progress), ex),
                    .onStart = StartReporter(std::move(options.onStart), ex),
                    .start = std::move(start)};
  auto op = perform(worker_, &Worker::upload, std::move(upload));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<Bytes, TransportError>> LibsshTransport::download(std::string path,
                                                                                Progress progress) {
  auto ex = co_await asio::this_coro::executor;
  // The sink is filled on the I/O thread and read here only after the completion, which
  // is posted after its last use there.
  auto sink = std::make_shared<MemorySink>();
  DownloadPlan plan{.path = std::move(path),
                    .sink = sink,
                    .resume = {},
                    .progress = Reporter(std::move(progress), ex),
                    .onStart = {}};
  auto op = perform(worker_, &Worker::download, std::move(plan));
  auto fetched = co_await std::move(op);
  // On failure the bytes received so far are dropped with the sink; no partial data is returned.
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return std::move(sink->data);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::downloadFile(
    std::string path, std::filesystem::path local, bool resume, Progress progress) {
  auto op = fetchFile(std::move(path), std::move(local),
                      FileOptions{.resume = resume, .progress = std::move(progress)});
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::fetchFile(
    std::string path, std::filesystem::path local, FileOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // The bytes go to a side file next to `local`, not to `local` itself. It is opened before the
  // server is asked for anything, so a local refusal comes back at once.
  auto opened = openSideFile(local.string() + std::string(SFTPPath::partSuffix));
  if (!opened) co_return std::unexpected(TransportError::sftp(std::move(opened.error())));
  std::shared_ptr<Sink> sink = std::move(*opened);
  ResumePlan plan;
  // The whole side file is checked, even when it is longer than the remote one. With 900 bytes
  // held and 600 on the server, head passes on just 600, the digests differ and the download
  // restarts.
  if (options.resume) {
    const auto length = sink->held();
    // `path` and `sink` are copied here, not moved, because the download plan below needs them
    // again.
    auto planOp = planByDigest(
        worker_, path, length, [sink, length] { return sink->heldDigest(length); }, false);
    plan = co_await std::move(planOp);
  }
  DownloadPlan download{.path = std::move(path),
                        .sink = std::move(sink),
                        .resume = std::move(plan),
                        .progress = Reporter(std::move(options.progress), ex),
                        .onStart = StartReporter(std::move(options.onStart), ex)};
  auto op = perform(worker_, &Worker::download, std::move(download));
  co_return co_await std::move(op);
}

// keyMutex guards the list of attempts as well as the unknown key; the caller gets a copy made
// under the lock.
std::vector<LibsshTransport::LoginAttempt> LibsshTransport::loginAttempts() const {
  std::lock_guard lock(worker_->keyMutex);
  return worker_->attempts;
}

std::optional<std::chrono::steady_clock::time_point> LibsshTransport::lastHeard() const {
  const auto ns = worker_->lastHeardNs.load();
  // 0 means that nothing has been heard yet. Other values are steady-clock nanoseconds, fit for
  // measuring elapsed time but not for showing a date.
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

}  // namespace vesk
