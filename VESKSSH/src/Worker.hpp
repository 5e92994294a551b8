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

std::string homeDirectory();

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
  mutable std::mutex keyMutex;
  std::optional<UnknownHostKey> unknownKey;

  void connect(Completion<VoidResult> done, SSHConfig config, std::string agentSocket);
  void disconnect(Completion<VoidResult> done);
  void openShell(Completion<VoidResult> done, std::string term, std::int64_t cols,
                 std::int64_t rows, Executor output, std::shared_ptr<OutputSlot> slot);
  void send(Completion<VoidResult> done, Bytes data);
  void resize(Completion<VoidResult> done, std::int64_t cols, std::int64_t rows);
  void stat(Completion<std::expected<std::optional<SFTPEntry>, TransportError>> done,
            std::string path);
  void list(Completion<std::expected<std::vector<SFTPEntry>, TransportError>> done,
            std::string path);
  void upload(Completion<FileResult> done, std::unique_ptr<Source> source, std::string path,
              bool resume, std::optional<std::uint32_t> mode, Reporter progress);
  void download(Completion<VoidResult> done, std::string path, std::shared_ptr<Sink> sink,
                Reporter progress);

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
    return std::clamp<std::size_t>(options_.requestsInFlight, 1, 256);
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
  // The shell channel (Shell.cpp).
  void writeShell();
  void closeShell(TransportError pendingError);
  // The SFTP channel (SftpChannel.cpp).
  void failSftp(const std::string& reason);
  std::optional<TransportError> ensureSftp();
  void dispatch(Bytes packet);
  // Login (Login.cpp) and host keys (KnownHosts.cpp).
  std::expected<void, TransportError> authenticate(const SSHConfig& config,
                                                   const std::string& agentSocket);
  std::expected<void, TransportError> checkHostKey(const SSHConfig& config,
                                                   const std::string& knownHosts);

  // One read empties an eventfd's counter; a second would only cost a keystroke a syscall.
  static int onWake(socket_t fd, int, void*);
  static int onShellData(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* self);
  static void onShellClose(ssh_session, ssh_channel, void* self);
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
  bool inEvent_ = false;
  detail::libssh::Clock::time_point lastKeepalive_;

  ssh_channel shell_ = nullptr;
  ssh_channel_callbacks_struct shellCallbacks_{};
  Bytes shellIn_;
  bool shellClosed_ = false;
  std::deque<ShellWrite> shellOut_;
  Executor outputExecutor_;
  std::shared_ptr<OutputSlot> outputSlot_;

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
};

}  // namespace vesk
