#pragma once

// The private half of the libssh transport: the one thread that touches libssh (Worker), and
// what crosses between it and the callers' executors (Completion, Reporter) and between it
// and the SFTP server (Reply). The Worker's members are defined by concern: the loop in
// Worker.cpp, login in Login.cpp, host keys in KnownHosts.cpp, the shell in Shell.cpp, the
// SFTP channel, stat and list in SftpChannel.cpp, uploads and downloads in SftpTransfers.cpp.

#include "LocalFiles.hpp"
#include "SftpWire.hpp"
#include <vesk/ssh/LibsshTransport.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::detail::libssh {

namespace wire = detail::sftp;
using Clock = std::chrono::steady_clock;
using VoidResult = std::expected<void, TransportError>;
using FileResult = std::expected<void, UploadFileError>;
using Executor = asio::any_io_executor;

template <class T>
T failed(TransportError error) {
  if constexpr (std::is_same_v<typename T::error_type, TransportError>) {
    return std::unexpected(std::move(error));
  } else {
    return std::unexpected(UploadFileError{std::move(error)});
  }
}

// The caller's half of an operation run on the I/O thread: called once with the result,
// which it posts to the caller's executor. Dropped uncalled (the thread stopping), it
// reports notConnected, so no caller waits forever.
template <class T>
class Completion {
 public:
  template <class Handler>
  Completion(Handler handler, std::shared_ptr<std::atomic<bool>> cancel)
      : cancel_(std::move(cancel)) {
    Executor ex = asio::get_associated_executor(handler);
    executor_ = ex;
    post_ = [handler = std::move(handler),
             work = Executor(asio::prefer(ex, asio::execution::outstanding_work.tracked))](
                T value) mutable {
      asio::post(work, [h = std::move(handler), v = std::move(value)]() mutable {
        std::move(h)(std::move(v));
      });
    };
  }
  // A moved-from completion must be empty for certain, or its destructor would complete
  // the operation a second time.
  Completion(Completion&& other) noexcept
      : post_(std::exchange(other.post_, nullptr)),
        cancel_(std::move(other.cancel_)),
        executor_(std::move(other.executor_)) {}
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (post_) (*this)(failed<T>(TransportError::notConnected()));
  }

  void operator()(T value) {
    if (!post_) return;
    auto post = std::move(post_);
    post_ = nullptr;
    post(std::move(value));
  }
  bool done() const { return !post_; }
  bool canceled() const { return cancel_ && cancel_->load(); }
  const Executor& executor() const { return executor_; }

 private:
  std::move_only_function<void(T)> post_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  Executor executor_;
};

// Posts progress fractions to the caller's executor, about one per 1/256 of the transfer.
class Reporter {
 public:
  Reporter() = default;
  Reporter(SSHTransport::Progress progress, Executor ex) : executor_(std::move(ex)) {
    if (progress) fn_ = std::make_shared<SSHTransport::Progress>(std::move(progress));
  }
  void report(double fraction, bool force = false) {
    if (!fn_) return;
    if (!force && fraction - last_ < 1.0 / 256) return;
    last_ = fraction;
    asio::post(executor_, [fn = fn_, fraction] { (*fn)(fraction); });
  }

 private:
  std::shared_ptr<SSHTransport::Progress> fn_;
  Executor executor_;
  double last_ = -1;
};

// Posts a transfer's start to the caller's executor, once.
class StartReporter {
 public:
  using Handler = std::function<void(const LibsshTransport::TransferStart&)>;
  StartReporter() = default;
  StartReporter(Handler handler, Executor ex) : executor_(std::move(ex)) {
    if (handler) fn_ = std::make_shared<Handler>(std::move(handler));
  }
  void report(LibsshTransport::TransferStart start) {
    if (!fn_) return;
    asio::post(executor_, [fn = std::move(fn_), start = std::move(start)] { (*fn)(start); });
    fn_.reset();
  }

 private:
  std::shared_ptr<Handler> fn_;
  Executor executor_;
};

// How a transfer treats an earlier part left at its side file.
struct ResumePlan {
  bool wanted = false;  // false: start afresh, whatever is there
  // The part's first bytes are known to match the source (by digest): continue after them.
  std::optional<std::uint64_t> verified;
  // The part is known not to match: start afresh and say why.
  std::string restart;
};

// What the I/O thread needs for one upload. `start` carries the source's size, mode and
// times; the uploader adds what it kept.
struct UploadPlan {
  std::unique_ptr<Source> source;
  std::string path;
  ResumePlan resume;
  std::optional<std::uint32_t> mode;
  bool exactMode = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> times;  // modification, access (s)
  Reporter progress;
  StartReporter onStart;
  LibsshTransport::TransferStart start;
};

struct DownloadPlan {
  std::string path;
  std::shared_ptr<Sink> sink;
  ResumePlan resume;
  Reporter progress;
  StartReporter onStart;
};

// Why an earlier part is not continued: it is not a prefix of the source as it is now.
std::string partMismatch(bool upload);

// Where to read up to 16 sample chunks of `sample` bytes spread over the first `length`.
std::vector<std::uint64_t> sampleOffsets(std::uint64_t length, std::uint64_t sample);

std::string homeDirectory();

// The byte stream under an SSH session: a TCP connection of our own, or a proxy command's
// standard input and output. fd() is handed to libssh, which closes it.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual int fd() const = 0;
  // When bytes last came from the server.
  virtual Clock::time_point lastHeard() = 0;
  // Why the stream ended before the server answered (a proxy command that exited), if so.
  virtual std::optional<std::string> endedEarly() { return std::nullopt; }
};

// A TCP connection to host:port (the failure says "dns resolution", "socket()", "connect()
// failed" or "connect() timed out"), or the proxy command's stream.
std::expected<std::unique_ptr<Stream>, std::string> openStream(
    const std::string& host, std::int64_t port, const LibsshTransport::Options& options);

struct CommandChannel;

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// A reply to one SFTP request; type 0 when the SFTP channel went away first.
struct Reply {
  std::uint8_t type = 0;
  Bytes packet;
  std::string lostReason;
  bool lost() const { return type == 0; }
  // Positioned after the type and the request id.
  wire::Reader reader() const {
    wire::Reader r(packet);
    r.u8();
    r.u32();
    return r;
  }
  // "<what>: <server's message or the status name>" for a status reply.
  std::string problem(std::string_view what) const {
    if (lost()) return std::string(what) + ": " + lostReason;
    if (type != wire::status) return std::string(what) + ": unexpected reply";
    auto r = reader();
    const auto code = r.u32();
    auto message = r.str();
    if (message.empty()) message = wire::statusText(code);
    return std::string(what) + ": " + message;
  }
  std::uint32_t statusCode() const {
    if (type != wire::status) return wire::failure;
    return reader().u32();
  }
};

// The entry an SFTP attribute record describes (symlinks as such).
SFTPEntry entryFrom(std::string path, const wire::Attrs& attrs);

}  // namespace vesk::detail::libssh

namespace vesk {

// Everything that touches libssh, on one thread of its own. Members below `private` are
// used on that thread only. Each operation takes its Completion first and calls it exactly
// once (or drops it, which reports notConnected).
class LibsshTransport::Worker {
 public:
  using Job = std::move_only_function<void()>;
  template <class T>
  using Completion = detail::libssh::Completion<T>;
  using VoidResult = detail::libssh::VoidResult;
  using FileResult = detail::libssh::FileResult;
  using Executor = detail::libssh::Executor;
  using Reply = detail::libssh::Reply;
  using Reporter = detail::libssh::Reporter;
  using Source = detail::libssh::Source;
  using Sink = detail::libssh::Sink;

  explicit Worker(Options options);
  ~Worker();

  void stop();
  void submit(Job job);
  void wake();

  const Options& options() const { return options_; }
  std::atomic<bool> connected{false};
  // steady_clock nanoseconds of the last bytes from the server; 0 while not connected.
  std::atomic<std::int64_t> lastHeardNs{0};
  // The exit status the shell reported as it ended; -1 while it runs or when it gave none.
  std::atomic<int> shellExitStatus{-1};
  mutable std::mutex keyMutex;  // guards the two below
  std::optional<UnknownHostKey> unknownKey;
  std::vector<LoginAttempt> attempts;

  void connect(Completion<VoidResult> done, SSHConfig config, std::string agentSocket,
               std::shared_ptr<DropSlot> drop);
  void disconnect(Completion<VoidResult> done);
  void openShell(Completion<VoidResult> done, std::string term, std::int64_t cols,
                 std::int64_t rows, Executor output, std::shared_ptr<OutputSlot> slot,
                 ShellStart start, std::shared_ptr<OutputSlot> errorSlot);
  void closeShellInput(Completion<VoidResult> done);
  void send(Completion<VoidResult> done, Bytes data);
  void resize(Completion<VoidResult> done, std::int64_t cols, std::int64_t rows);
  void stat(Completion<std::expected<std::optional<SFTPEntry>, TransportError>> done,
            std::string path);
  void list(Completion<std::expected<std::vector<SFTPEntry>, TransportError>> done,
            std::string path);
  void upload(Completion<FileResult> done, detail::libssh::UploadPlan plan);
  void download(Completion<VoidResult> done, detail::libssh::DownloadPlan plan);
  void runCommand(Completion<std::expected<CommandResult, TransportError>> done,
                  std::string command);
  // Sends `packet` (its request id left 0, set here) and completes with its status.
  void simpleRequest(Completion<VoidResult> done, Bytes packet, std::string what);

  // For the SFTP operations.
  using ReplyHandler = std::move_only_function<void(Reply)>;
  std::uint32_t nextId() { return sftpNextId_++; }
  void request(std::uint32_t id, Bytes packet, ReplyHandler handler) {
    if (!sftpReady_) {
      handler(Reply{0, {}, sftpLostReason_});
      return;
    }
    pending_.emplace(id, std::move(handler));
    sftpOut_.push_back(std::move(packet));
  }
  // A request whose reply nobody waits for (closing a handle on the way out).
  void fireAndForget(std::uint32_t id, Bytes packet) {
    request(id, std::move(packet), [](Reply) {});
  }
  bool posixRename() const { return posixRename_; }
  std::size_t chunk() const { return std::clamp<std::size_t>(options_.chunkSize, 512, 255 * 1024); }
  std::size_t inFlight() const {
    return std::clamp<std::size_t>(options_.requestsInFlight, 1, 1024);
  }
  // Bytes of requests a transfer keeps in flight: at least one chunk.
  std::uint64_t window() const {
    return std::clamp<std::uint64_t>(options_.transferWindow, chunk(), 256ull << 20);
  }

  class Transfer {
   public:
    virtual ~Transfer() = default;
    // Called after every turn of the loop: issue more requests, notice cancellation.
    virtual void advance() = 0;
    virtual bool finished() const = 0;
  };
  void addTransfer(std::shared_ptr<Transfer> transfer) {
    transfers_.push_back(std::move(transfer));
  }

 private:
  struct ShellWrite {
    Bytes data;
    std::size_t offset = 0;
    Completion<VoidResult> done;
    bool eof = false;  // the end of the input, once the writes before it are out
  };

  // The loop (Worker.cpp).
  void run();
  void runJobs();
  void afterPoll();
  void pump();
  bool writeChannel(ssh_channel channel, std::deque<Bytes>& queue, std::size_t& offset);
  void teardown(const std::string& reason, bool graceful);
  bool sessionDead() const {
    return session_ == nullptr || ssh_is_connected(session_) == 0 ||
           (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  }
  void keepAlive();
  // The shell channel (Shell.cpp).
  void writeShell();
  void closeShell(TransportError pendingError);
  // Hands the output gathered since the last poll to the callers' executor.
  void flushShellOutput();
  // The connection is going: no more output for anyone.
  void forgetShellOutput();
  // The SFTP channel (SftpChannel.cpp).
  void failSftp(const std::string& reason);
  std::optional<TransportError> ensureSftp();
  void dispatch(Bytes packet);
  void growSftpWindow();
  // Commands (Exec.cpp).
  void finishCommands();
  void failCommands(const TransportError& error);
  // Login (Login.cpp) and host keys (KnownHosts.cpp).
  std::expected<void, TransportError> authenticate(const SSHConfig& config,
                                                   const std::string& agentSocket,
                                                   std::vector<LoginAttempt>& tried);
  std::expected<void, TransportError> checkHostKey(const SSHConfig& config,
                                                   const std::string& knownHosts);

  // One read empties an eventfd's counter; a second would only cost a keystroke a syscall.
  static int onWake(socket_t fd, int, void*);
  static int onShellData(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* self);
  static void onShellClose(ssh_session, ssh_channel, void* self);
  static void onShellExitStatus(ssh_session, ssh_channel, int status, void* self);
  static int onSftpData(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr,
                        void* self);
  static void onSftpClose(ssh_session, ssh_channel, void* self);

  Options options_;
  std::thread thread_;
  int wakeFd_ = -1;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool stopping_ = false;

  ssh_event event_ = nullptr;
  ssh_session session_ = nullptr;
  std::unique_ptr<detail::libssh::Stream> stream_;
  bool inEvent_ = false;
  detail::libssh::Clock::time_point lastKeepalive_;
  detail::libssh::Clock::time_point lastCheck_;
  Executor dropExecutor_;
  std::shared_ptr<DropSlot> dropSlot_;

  ssh_channel shell_ = nullptr;
  ssh_channel_callbacks_struct shellCallbacks_{};
  Bytes shellIn_;
  bool shellClosed_ = false;
  std::deque<ShellWrite> shellOut_;
  Executor outputExecutor_;
  std::shared_ptr<OutputSlot> outputSlot_;
  Bytes shellErr_;  // standard error of a shell without a terminal
  std::shared_ptr<OutputSlot> errorSlot_;

  ssh_channel sftp_ = nullptr;
  ssh_channel_callbacks_struct sftpCallbacks_{};
  bool sftpReady_ = false;
  bool sftpClosed_ = false;
  bool posixRename_ = false;
  std::string sftpLostReason_ = "not connected";
  detail::sftp::Framer framer_;
  std::deque<Bytes> sftpOut_;
  std::size_t sftpOutOffset_ = 0;
  std::uint32_t sftpNextId_ = 1;
  std::unordered_map<std::uint32_t, ReplyHandler> pending_;
  std::vector<std::shared_ptr<Transfer>> transfers_;
  std::uint64_t sftpSinceGrow_ = 0;  // bytes received since the window was last topped up
  std::unique_ptr<std::uint8_t[]> growBuffer_;

  std::vector<std::shared_ptr<detail::libssh::CommandChannel>> commands_;
};

}  // namespace vesk
