#include "SftpWire.hpp"
#include <vesk/core/SFTPPath.hpp>
#include <vesk/ssh/LibsshTransport.hpp>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace vesk {

namespace {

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

std::string errnoText(int code) { return std::error_code(code, std::generic_category()).message(); }

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr) return entry->pw_dir;
  return "/";
}

std::string endpointText(const sockaddr* addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

void tuneSocket(int fd, const LibsshTransport::Options& options) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  const int idle = std::max(1, int(options.keepaliveInterval.count() / 1000));
  const int count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  const auto userTimeout = static_cast<unsigned>(options.deadPeerTimeout.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// Our own resolve and connect, so that a failure to reach the server carries exactly one of
// the phrases the reconnect logic looks for: "dns resolution", "socket()", "connect()
// failed", "connect() timed out". The socket is left non-blocking, as libssh keeps its own.
std::expected<int, std::string> tcpConnect(const std::string& host, std::int64_t port,
                                           const LibsshTransport::Options& options) {
  if (port < 1 || port > 65535) {
    return std::unexpected("connect() failed: port " + std::to_string(port) + " is out of range");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    return std::unexpected("dns resolution failed for " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::string lastError = "dns resolution found no address for " + host;
  const auto deadline = Clock::now() + options.connectTimeout;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = "socket() failed: " + errnoText(errno);
      continue;
    }
    const std::string where = endpointText(ai->ai_addr);
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        ready = ::poll(&p, 1, int(std::max<std::int64_t>(0, left.count())));
        if (ready >= 0 || errno != EINTR) break;
      }
      if (ready == 0) {
        ::close(fd);
        lastError = "connect() timed out after " + std::to_string(options.connectTimeout.count()) +
                    " ms (" + where + ")";
        continue;
      }
      socklen_t len = sizeof err;
      err = 0;
      if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      ::close(fd);
      lastError = "connect() failed: " + errnoText(err) + " (" + where + ")";
      continue;
    }
    tuneSocket(fd, options);
    return fd;
  }
  return std::unexpected(lastError);
}

// How many keys the agent at `socketPath` holds (SSH agent protocol,
// draft-miller-ssh-agent: REQUEST_IDENTITIES 11, IDENTITIES_ANSWER 12); nothing when no
// agent answers there.
std::optional<std::uint32_t> agentKeyCount(const std::string& socketPath) {
  if (socketPath.empty()) return std::nullopt;
  sockaddr_un addr{};
  if (socketPath.size() >= sizeof addr.sun_path) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  const std::uint8_t request[] = {0, 0, 0, 1, 11};
  if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request)) {
    return std::nullopt;
  }
  std::uint8_t head[9];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
    if (n <= 0) return std::nullopt;
    got += std::size_t(n);
  }
  if (head[4] != 12) return std::nullopt;
  return std::uint32_t(head[5]) << 24 | std::uint32_t(head[6]) << 16 | std::uint32_t(head[7]) << 8 |
         std::uint32_t(head[8]);
}

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// A source of upload data read at any offset: memory or a local file.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` completely from `offset`, or says why it could not.
  virtual std::optional<UploadFileError> read(std::uint64_t offset,
                                              std::span<std::uint8_t> out) = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(Bytes data) : data_(std::move(data)) {}
  std::uint64_t size() const override { return data_.size(); }
  std::optional<UploadFileError> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::memcpy(out.data(), data_.data() + offset, out.size());
    return std::nullopt;
  }

 private:
  Bytes data_;
};

class FileSource final : public Source {
 public:
  FileSource(std::filesystem::path path, int fd, std::uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  std::uint64_t size() const override { return size_; }
  std::optional<UploadFileError> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, off_t(offset + got));
      if (n < 0 && errno == EINTR) continue;
      // A file that shrank under us cannot be sent as it was when we started.
      const int code = n < 0 ? errno : EIO;
      if (n <= 0) {
        return UploadFileError{
            LocalReadError{path_, std::error_code(code, std::generic_category())}};
      }
      got += std::size_t(n);
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path path_;
  int fd_;
  std::uint64_t size_;
};

// Where downloaded bytes go: memory, or a local side file.
class Sink {
 public:
  virtual ~Sink() = default;
  // How much of a remote file of `size` bytes the sink may already hold (checked against
  // the server before it is kept); nothing: start from 0.
  virtual std::optional<std::uint64_t> kept(std::uint64_t size) = 0;
  // Whether the sink holds `remote` at `offset`.
  virtual bool holds(std::uint64_t offset, std::span<const std::uint8_t> remote) = 0;
  // Reading starts at `from`: anything after it is dropped. Fails with a one-line reason.
  virtual std::optional<std::string> begin(std::uint64_t from, std::uint64_t size) = 0;
  // How far requests may reach, given `window` bytes of requests in flight.
  virtual std::uint64_t reach(std::uint64_t window) const = 0;
  // Bytes at `offset`; replies come in any order but never overlap.
  virtual std::optional<std::string> put(std::uint64_t offset, std::span<const std::uint8_t>) = 0;
  // The file ended at `end`: everything before it has been put.
  virtual std::optional<std::string> finish(std::uint64_t end) = 0;
};

class MemorySink final : public Sink {
 public:
  std::optional<std::uint64_t> kept(std::uint64_t) override { return std::nullopt; }
  bool holds(std::uint64_t, std::span<const std::uint8_t>) override { return false; }
  std::optional<std::string> begin(std::uint64_t, std::uint64_t size) override {
    // The size is the server's word: the buffer grows with what arrives.
    data.reserve(std::size_t(std::min<std::uint64_t>(size, 1ull << 30)));
    return std::nullopt;
  }
  std::uint64_t reach(std::uint64_t) const override { return ~std::uint64_t(0); }
  std::optional<std::string> put(std::uint64_t offset,
                                 std::span<const std::uint8_t> bytes) override {
    const auto stop = std::size_t(offset + bytes.size());
    if (data.size() < stop) data.resize(stop);
    std::memcpy(data.data() + offset, bytes.data(), bytes.size());
    return std::nullopt;
  }
  std::optional<std::string> finish(std::uint64_t end) override {
    data.resize(std::size_t(std::min<std::uint64_t>(end, data.size())));
    return std::nullopt;
  }

  Bytes data;
};

// Writes only at the end of what it holds, so the file is a prefix of the remote one at
// every moment (a cut or a crash leaves something a later run can continue); replies that
// arrive ahead of it wait in memory, at most the requests' window.
class FileSink final : public Sink {
 public:
  FileSink(std::filesystem::path path, int fd, bool resume)
      : path_(std::move(path)), fd_(fd), resume_(resume) {}
  ~FileSink() override { closeFile(); }

  std::optional<std::uint64_t> kept(std::uint64_t size) override {
    struct ::stat info{};
    if (!resume_ || ::fstat(fd_, &info) != 0) return std::nullopt;
    const auto have = std::uint64_t(info.st_size);
    if (have == 0 || have > size) return std::nullopt;
    return have;
  }
  bool holds(std::uint64_t offset, std::span<const std::uint8_t> remote) override {
    Bytes local(remote.size());
    std::size_t got = 0;
    while (got < local.size()) {
      const auto n = ::pread(fd_, local.data() + got, local.size() - got, off_t(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += std::size_t(n);
    }
    return std::equal(local.begin(), local.end(), remote.begin());
  }
  std::optional<std::string> begin(std::uint64_t from, std::uint64_t) override {
    if (::ftruncate(fd_, off_t(from)) != 0) return problem(errno);
    written_ = from;
    return std::nullopt;
  }
  std::uint64_t reach(std::uint64_t window) const override { return written_ + window; }
  std::optional<std::string> put(std::uint64_t offset,
                                 std::span<const std::uint8_t> bytes) override {
    if (offset != written_) {
      ahead_.emplace(offset, Bytes(bytes.begin(), bytes.end()));
      return std::nullopt;
    }
    if (auto error = write(bytes)) return error;
    for (auto next = ahead_.begin(); next != ahead_.end() && next->first == written_;
         next = ahead_.erase(next)) {
      if (auto error = write(next->second)) return error;
    }
    return std::nullopt;
  }
  std::optional<std::string> finish(std::uint64_t end) override {
    ahead_.clear();
    if (written_ < end) {
      return "cannot write " + path_.string() + ": the server's replies left a gap";
    }
    if (written_ > end && ::ftruncate(fd_, off_t(end)) != 0) return problem(errno);
    if (::fsync(fd_) != 0) return problem(errno);
    if (!closeFile()) return problem(errno);
    return std::nullopt;
  }

 private:
  std::optional<std::string> write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n =
          ::pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(written_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return problem(n < 0 ? errno : EIO);
      done += std::size_t(n);
    }
    written_ += done;
    return std::nullopt;
  }
  std::string problem(int code) const {
    return "cannot write " + path_.string() + ": " + errnoText(code);
  }
  bool closeFile() {
    if (fd_ < 0) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
  }

  std::filesystem::path path_;
  int fd_;
  bool resume_;
  std::uint64_t written_ = 0;
  std::map<std::uint64_t, Bytes> ahead_;
};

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

SFTPEntry entryFrom(std::string path, const wire::Attrs& attrs) {
  SFTPEntry entry;
  entry.path = std::move(path);
  const std::uint32_t perms = attrs.permissions.value_or(0);
  switch (perms & S_IFMT) {
    case S_IFDIR:
      entry.kind = SFTPEntry::Kind::directory;
      break;
    case S_IFLNK:
      entry.kind = SFTPEntry::Kind::symlink;
      break;
    default:
      entry.kind = SFTPEntry::Kind::file;
  }
  entry.size = attrs.size.value_or(0);
  entry.mode = perms & 07777;
  if (attrs.mtime) {
    entry.mtime = std::chrono::system_clock::time_point(std::chrono::seconds(*attrs.mtime));
  }
  return entry;
}

}  // namespace

std::string knownHostsLine(std::string_view host, std::int64_t port, std::string_view type,
                           std::string_view base64Key) {
  std::string name =
      port == 22 ? std::string(host) : "[" + std::string(host) + "]:" + std::to_string(port);
  return name + " " + std::string(type) + " " + std::string(base64Key) + "\n";
}

// Everything that touches libssh, on one thread of its own. Members below `private` are
// used on that thread only.
class LibsshTransport::Worker {
 public:
  using Job = std::move_only_function<void()>;

  explicit Worker(Options options) : options_(std::move(options)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~Worker() {
    stop();
    // Closed only here: a cancellation may still wake a stopped worker.
    ::close(wakeFd_);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

  void submit(Job job) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        jobs_.push_back(std::move(job));
        job = nullptr;
      }
    }
    // A job refused after stop is dropped here, and its completion reports notConnected.
    wake();
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
  }

  const Options& options() const { return options_; }
  std::atomic<bool> connected{false};
  mutable std::mutex keyMutex;
  std::optional<UnknownHostKey> unknownKey;

  void connect(SSHConfig config, std::string agentSocket, Completion<VoidResult> done);
  void disconnect(Completion<VoidResult> done) {
    teardown("disconnected", true);
    done({});
  }
  void openShell(std::string term, std::int64_t cols, std::int64_t rows, Executor output,
                 std::shared_ptr<OutputSlot> slot, Completion<VoidResult> done);
  void send(Bytes data, Completion<VoidResult> done);
  void resize(std::int64_t cols, std::int64_t rows, Completion<VoidResult> done);
  void stat(std::string path,
            Completion<std::expected<std::optional<SFTPEntry>, TransportError>> done);
  void list(std::string path,
            Completion<std::expected<std::vector<SFTPEntry>, TransportError>> done);
  void upload(std::unique_ptr<Source> source, std::string path, bool resume,
              std::optional<std::uint32_t> mode, Reporter progress, Completion<FileResult> done);
  void download(std::string path, std::shared_ptr<Sink> sink, Reporter progress,
                Completion<VoidResult> done);

  // For the SFTP operations below.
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

  void run();
  void runJobs();
  void afterPoll();
  void pump();
  bool writeChannel(ssh_channel channel, std::deque<Bytes>& queue, std::size_t& offset);
  void teardown(const std::string& reason, bool graceful);
  void closeShell(TransportError pendingError);
  void failSftp(const std::string& reason);
  std::optional<TransportError> ensureSftp();
  void dispatch(Bytes packet);
  std::expected<void, TransportError> authenticate(const SSHConfig& config,
                                                   const std::string& agentSocket);
  std::expected<void, TransportError> checkHostKey(const SSHConfig& config,
                                                   const std::string& knownHosts);
  bool sessionDead() const {
    return session_ == nullptr || ssh_is_connected(session_) == 0 ||
           (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  }

  // One read empties an eventfd's counter; a second would only cost a keystroke a syscall.
  static int onWake(socket_t fd, int, void*) {
    std::uint64_t value;
    [[maybe_unused]] const auto n = ::read(fd, &value, sizeof value);
    return 0;
  }
  static int onShellData(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* self) {
    auto* w = static_cast<Worker*>(self);
    const auto* p = static_cast<const std::uint8_t*>(data);
    w->shellIn_.insert(w->shellIn_.end(), p, p + len);
    return int(len);
  }
  static void onShellClose(ssh_session, ssh_channel, void* self) {
    static_cast<Worker*>(self)->shellClosed_ = true;
  }
  static int onSftpData(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr,
                        void* self) {
    if (is_stderr == 0) {
      static_cast<Worker*>(self)->framer_.append(
          std::span(static_cast<const std::uint8_t*>(data), len));
    }
    return int(len);
  }
  static void onSftpClose(ssh_session, ssh_channel, void* self) {
    static_cast<Worker*>(self)->sftpClosed_ = true;
  }

  Options options_;
  std::thread thread_;
  int wakeFd_ = -1;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool stopping_ = false;

  ssh_event event_ = nullptr;
  ssh_session session_ = nullptr;
  bool inEvent_ = false;
  Clock::time_point lastKeepalive_;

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
  wire::Framer framer_;
  std::deque<Bytes> sftpOut_;
  std::size_t sftpOutOffset_ = 0;
  std::uint32_t sftpNextId_ = 1;
  std::unordered_map<std::uint32_t, ReplyHandler> pending_;
  std::vector<std::shared_ptr<Transfer>> transfers_;
};

void LibsshTransport::Worker::run() {
  event_ = ssh_event_new();
  ssh_event_add_fd(event_, wakeFd_, POLLIN, &Worker::onWake, this);
  for (;;) {
    int timeout = -1;
    if (session_ != nullptr)
      timeout = int(std::max<std::int64_t>(50, options_.keepaliveInterval.count()));
    ssh_event_dopoll(event_, timeout);
    afterPoll();
    runJobs();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    pump();
  }
  teardown("the transport was closed", true);
  {
    std::lock_guard lock(mutex_);
    jobs_.clear();
  }
  ssh_event_remove_fd(event_, wakeFd_);
  ssh_event_free(event_);
}

void LibsshTransport::Worker::runJobs() {
  for (;;) {
    std::deque<Job> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    if (jobs.empty()) return;
    for (auto& job : jobs) {
      job();
      // Replies that arrived while a job polled (opening a channel) are handled in order.
      afterPoll();
    }
  }
}

void LibsshTransport::Worker::afterPoll() {
  if (!shellIn_.empty()) {
    if (outputExecutor_ && outputSlot_) {
      asio::post(outputExecutor_, [slot = outputSlot_, bytes = std::move(shellIn_)] {
        if (slot->handler) slot->handler(bytes);
      });
    }
    shellIn_.clear();
  }
  if (shellClosed_ && shell_ != nullptr) closeShell(TransportError::noShell());
  while (sftpReady_) {
    auto packet = framer_.next();
    if (!packet) break;
    dispatch(std::move(*packet));
  }
  if (sftpReady_ && framer_.fault()) failSftp("the server sent a malformed SFTP reply");
  if (sftpReady_ && sftpClosed_) failSftp("the SFTP channel was closed");
  if (session_ != nullptr && sessionDead()) {
    teardown(std::string("connection lost: ") + ssh_get_error(session_), false);
  }
  std::erase_if(transfers_, [](const auto& t) { return t->finished(); });
}

void LibsshTransport::Worker::dispatch(Bytes packet) {
  wire::Reader r(packet);
  const auto type = r.u8();
  const auto id = r.u32();
  if (!r.ok()) return;
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  auto handler = std::move(found->second);
  pending_.erase(found);
  handler(Reply{type, std::move(packet), {}});
}

bool LibsshTransport::Worker::writeChannel(ssh_channel channel, std::deque<Bytes>& queue,
                                           std::size_t& offset) {
  while (!queue.empty()) {
    const auto window = ssh_channel_window_size(channel);
    if (window == 0) return true;
    auto& front = queue.front();
    const auto n = std::min<std::size_t>(window, front.size() - offset);
    const int written = ssh_channel_write(channel, front.data() + offset, std::uint32_t(n));
    if (written < 0) return false;
    offset += std::size_t(written);
    if (offset == front.size()) {
      queue.pop_front();
      offset = 0;
    }
    if (std::size_t(written) < n) return true;
  }
  return true;
}

void LibsshTransport::Worker::pump() {
  if (session_ == nullptr) return;
  for (auto& t : std::vector(transfers_)) t->advance();
  if (sftp_ != nullptr && sftpReady_ && !writeChannel(sftp_, sftpOut_, sftpOutOffset_)) {
    failSftp(std::string("SFTP write failed: ") + ssh_get_error(session_));
  }
  while (shell_ != nullptr && !shellOut_.empty()) {
    const auto window = ssh_channel_window_size(shell_);
    if (window == 0) break;
    auto& front = shellOut_.front();
    const auto n = std::min<std::size_t>(window, front.data.size() - front.offset);
    const int written =
        n == 0 ? 0 : ssh_channel_write(shell_, front.data.data() + front.offset, std::uint32_t(n));
    if (written < 0) {
      closeShell(
          TransportError::sftp(std::string("shell write failed: ") + ssh_get_error(session_)));
      break;
    }
    front.offset += std::size_t(written);
    if (front.offset < front.data.size()) break;
    front.done({});
    shellOut_.pop_front();
  }
  const auto now = Clock::now();
  if (now - lastKeepalive_ >= options_.keepaliveInterval) {
    lastKeepalive_ = now;
    ssh_send_ignore(session_, "");
  }
  if (sessionDead()) teardown(std::string("connection lost: ") + ssh_get_error(session_), false);
}

void LibsshTransport::Worker::closeShell(TransportError pendingError) {
  for (auto& w : shellOut_) w.done(std::unexpected(pendingError));
  shellOut_.clear();
  if (shell_ != nullptr) {
    ssh_remove_channel_callbacks(shell_, &shellCallbacks_);
    ssh_channel_free(shell_);
    shell_ = nullptr;
  }
  shellClosed_ = false;
}

void LibsshTransport::Worker::failSftp(const std::string& reason) {
  sftpReady_ = false;
  sftpLostReason_ = reason;
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, handler] : pending) handler(Reply{0, {}, reason});
  sftpOut_.clear();
  sftpOutOffset_ = 0;
  framer_.clear();
  if (sftp_ != nullptr) {
    ssh_remove_channel_callbacks(sftp_, &sftpCallbacks_);
    ssh_channel_free(sftp_);
    sftp_ = nullptr;
  }
  sftpClosed_ = false;
  for (auto& t : std::vector(transfers_)) t->advance();
  std::erase_if(transfers_, [](const auto& t) { return t->finished(); });
}

void LibsshTransport::Worker::teardown(const std::string& reason, bool graceful) {
  connected = false;
  outputExecutor_ = Executor();
  outputSlot_.reset();
  shellIn_.clear();
  closeShell(TransportError::notConnected());
  failSftp(reason);
  sftpLostReason_ = "not connected";
  if (session_ != nullptr) {
    if (inEvent_) ssh_event_remove_session(event_, session_);
    inEvent_ = false;
    if (graceful && !sessionDead()) {
      ssh_set_blocking(session_, 0);
      ssh_disconnect(session_);
    }
    ssh_free(session_);
    session_ = nullptr;
  }
}

std::optional<TransportError> LibsshTransport::Worker::ensureSftp() {
  if (session_ == nullptr) return TransportError::notConnected();
  if (sftpReady_) return std::nullopt;
  const auto fail = [&](const std::string& what) {
    std::string message = what + ": " + ssh_get_error(session_);
    if (sftp_ != nullptr) {
      ssh_remove_channel_callbacks(sftp_, &sftpCallbacks_);
      ssh_channel_free(sftp_);
      sftp_ = nullptr;
    }
    ssh_set_blocking(session_, 0);
    if (sessionDead()) {
      teardown(message, false);
      return TransportError::notConnected();
    }
    return TransportError::sftp(message);
  };
  ssh_set_blocking(session_, 1);
  sftp_ = ssh_channel_new(session_);
  if (sftp_ == nullptr || ssh_channel_open_session(sftp_) != SSH_OK) {
    return fail("cannot open the SFTP channel");
  }
  sftpCallbacks_ = {};
  sftpCallbacks_.userdata = this;
  sftpCallbacks_.channel_data_function = &Worker::onSftpData;
  sftpCallbacks_.channel_close_function = &Worker::onSftpClose;
  ssh_callbacks_init(&sftpCallbacks_);
  ssh_set_channel_callbacks(sftp_, &sftpCallbacks_);
  if (ssh_channel_request_subsystem(sftp_, "sftp") != SSH_OK) {
    return fail("the server refused the SFTP subsystem");
  }
  ssh_set_blocking(session_, 0);
  framer_.clear();
  sftpClosed_ = false;
  std::deque<Bytes> hello;
  hello.push_back(wire::Writer(wire::init).u32(3).take());
  std::size_t offset = 0;
  const auto deadline = Clock::now() + options_.connectTimeout;
  while (Clock::now() < deadline) {
    if (!writeChannel(sftp_, hello, offset)) return fail("SFTP start failed");
    if (auto packet = framer_.next()) {
      wire::Reader r(*packet);
      if (r.u8() != wire::version) return fail("the SFTP server answered out of turn");
      r.u32();
      posixRename_ = false;
      while (r.ok() && !r.atEnd()) {
        const auto name = r.str();
        const auto data = r.str();
        if (name == "posix-rename@openssh.com" && data == "1") posixRename_ = true;
      }
      sftpReady_ = true;
      return std::nullopt;
    }
    if (framer_.fault() || sftpClosed_ || sessionDead()) return fail("SFTP start failed");
    ssh_event_dopoll(event_, 50);
  }
  return fail("the SFTP server did not answer");
}

std::expected<void, TransportError> LibsshTransport::Worker::checkHostKey(
    const SSHConfig& config, const std::string& knownHosts) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session_, &raw) != SSH_OK) {
    return std::unexpected(TransportError::sftp("the server sent no host key"));
  }
  KeyPtr key(raw);
  unsigned char* hash = nullptr;
  std::size_t hashLength = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength) != 0) {
    return std::unexpected(TransportError::sftp("cannot hash the host key"));
  }
  char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength);
  ssh_clean_pubkey_hash(&hash);
  char* base64 = nullptr;
  ssh_pki_export_pubkey_base64(key.get(), &base64);
  UnknownHostKey seen{config.host,
                      config.port,
                      ssh_key_type_to_char(ssh_key_type(key.get())),
                      fingerprint != nullptr ? fingerprint : "",
                      base64 != nullptr ? base64 : "",
                      knownHosts};
  ssh_string_free_char(fingerprint);
  ssh_string_free_char(base64);

  switch (ssh_session_is_known_server(session_)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return std::unexpected(TransportError::hostKeyMismatch());
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN: {
      std::string message =
          "unknown host: " + config.host + " port " + std::to_string(config.port) +
          " offered the " + seen.type + " key " + seen.fingerprint + ", which is not in " +
          knownHosts + "; if it is the right key, trust it (trustHostKey) or add it to that file";
      std::lock_guard lock(keyMutex);
      unknownKey = std::move(seen);
      return std::unexpected(TransportError::sftp(message));
    }
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return std::unexpected(TransportError::sftp(std::string("cannot check the host key: ") +
                                                  ssh_get_error(session_)));
  }
}

std::expected<void, TransportError> LibsshTransport::Worker::authenticate(
    const SSHConfig& config, const std::string& agentSocket) {
  const auto outcome = [&](int rc) -> std::optional<std::expected<void, TransportError>> {
    switch (rc) {
      case SSH_AUTH_SUCCESS:
        return std::expected<void, TransportError>{};
      case SSH_AUTH_DENIED:
      case SSH_AUTH_PARTIAL:
        return std::nullopt;
      default:
        return std::unexpected(
            TransportError::sftp(std::string("authentication error: ") + ssh_get_error(session_)));
    }
  };
  const auto withKey = [&](ssh_key key) {
    return outcome(ssh_userauth_publickey(session_, nullptr, key));
  };
  const auto withAgent = [&]() -> std::optional<std::expected<void, TransportError>> {
    ssh_options_set(session_, SSH_OPTIONS_IDENTITY_AGENT, agentSocket.c_str());
    return outcome(ssh_userauth_agent(session_, nullptr));
  };
  const auto agentUsable = [&] {
    const auto keys = agentKeyCount(agentSocket);
    return keys && *keys > 0;
  };
  const auto denied = std::unexpected(TransportError::authFailed());
  const auto unavailable = std::unexpected(TransportError::authUnavailable());

  const auto& auth = config.auth.value;
  if (const auto* password = std::get_if<SSHConfig::Auth::Password>(&auth)) {
    auto r = outcome(ssh_userauth_password(session_, nullptr, password->password.c_str()));
    return r ? *r : denied;
  }
  if (const auto* file = std::get_if<SSHConfig::Auth::PrivateKey>(&auth)) {
    ssh_key raw = nullptr;
    // No callback: a key that needs a passphrase we were not given cannot be unlocked.
    if (ssh_pki_import_privkey_file(file->path.c_str(),
                                    file->passphrase ? file->passphrase->c_str() : nullptr, nullptr,
                                    nullptr, &raw) != SSH_OK) {
      return unavailable;
    }
    KeyPtr key(raw);
    auto r = withKey(key.get());
    return r ? *r : denied;
  }
  if (std::holds_alternative<SSHConfig::Auth::Agent>(auth)) {
    if (!agentUsable()) return unavailable;
    auto r = withAgent();
    return r ? *r : denied;
  }
  if (std::holds_alternative<SSHConfig::Auth::Auto>(auth)) {
    bool offered = false;
    if (agentUsable()) {
      offered = true;
      if (auto r = withAgent()) return *r;
    }
    const auto dir =
        options_.defaultKeyDirectory.value_or(std::filesystem::path(homeDirectory()) / ".ssh");
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
      const auto path = (dir / name).string();
      ssh_key raw = nullptr;
      if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK) {
        continue;
      }
      KeyPtr key(raw);
      offered = true;
      if (auto r = withKey(key.get())) return *r;
    }
    if (!offered) return unavailable;
    return denied;
  }
  // Secure Enclave keys exist only on Apple hardware.
  return unavailable;
}

void LibsshTransport::Worker::connect(SSHConfig config, std::string agentSocket,
                                      Completion<VoidResult> done) {
  teardown("reconnecting", true);
  if (std::holds_alternative<SSHConfig::Auth::SecureEnclave>(config.auth.value)) {
    done(std::unexpected(TransportError::authUnavailable()));
    return;
  }
  auto fd = tcpConnect(config.host, config.port, options_);
  if (!fd) {
    done(std::unexpected(TransportError::sftp(fd.error())));
    return;
  }
  session_ = ssh_new();
  if (session_ == nullptr) {
    ::close(*fd);
    done(std::unexpected(TransportError::sftp("out of memory for a session")));
    return;
  }
  const std::string knownHosts =
      config.knownHostsPath.value_or(homeDirectory() + "/.ssh/known_hosts");
  const int port = int(config.port);
  const long timeout = long((options_.connectTimeout.count() + 999) / 1000);
  const int no = 0;
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session_, SSH_OPTIONS_HOST, config.host.c_str());
  ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session_, SSH_OPTIONS_USER, config.username.c_str());
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str());
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(session_, SSH_OPTIONS_FD, &*fd);
  ssh_set_blocking(session_, 1);

  const auto fail = [&](TransportError error) {
    ssh_free(session_);  // closes the socket too
    session_ = nullptr;
    done(std::unexpected(std::move(error)));
  };
  if (ssh_connect(session_) != SSH_OK) {
    fail(TransportError::sftp("SSH handshake with " + config.host +
                              " failed: " + ssh_get_error(session_)));
    return;
  }
  if (auto known = checkHostKey(config, knownHosts); !known) {
    ssh_disconnect(session_);
    fail(known.error());
    return;
  }
  if (auto authed = authenticate(config, agentSocket); !authed) {
    ssh_disconnect(session_);
    fail(authed.error());
    return;
  }
  ssh_set_blocking(session_, 0);
  ssh_event_add_session(event_, session_);
  inEvent_ = true;
  lastKeepalive_ = Clock::now();
  connected = true;
  done({});
}

void LibsshTransport::Worker::openShell(std::string term, std::int64_t cols, std::int64_t rows,
                                        Executor output, std::shared_ptr<OutputSlot> slot,
                                        Completion<VoidResult> done) {
  if (session_ == nullptr) {
    done(std::unexpected(TransportError::notConnected()));
    return;
  }
  closeShell(TransportError::noShell());
  const auto clampSize = [](std::int64_t v) { return int(std::clamp<std::int64_t>(v, 1, 10000)); };
  ssh_set_blocking(session_, 1);
  ssh_channel channel = ssh_channel_new(session_);
  bool ok = channel != nullptr && ssh_channel_open_session(channel) == SSH_OK;
  if (ok) {
    shellCallbacks_ = {};
    shellCallbacks_.userdata = this;
    shellCallbacks_.channel_data_function = &Worker::onShellData;
    shellCallbacks_.channel_close_function = &Worker::onShellClose;
    ssh_callbacks_init(&shellCallbacks_);
    ssh_set_channel_callbacks(channel, &shellCallbacks_);
    ok = ssh_channel_request_pty_size(channel, term.c_str(), clampSize(cols), clampSize(rows)) ==
             SSH_OK &&
         ssh_channel_request_shell(channel) == SSH_OK;
  }
  ssh_set_blocking(session_, 0);
  if (!ok) {
    const std::string message = std::string("cannot open a shell: ") + ssh_get_error(session_);
    if (channel != nullptr) ssh_channel_free(channel);
    if (sessionDead()) teardown(message, false);
    done(std::unexpected(TransportError::sftp(message)));
    return;
  }
  shell_ = channel;
  shellClosed_ = false;
  outputExecutor_ = std::move(output);
  outputSlot_ = std::move(slot);
  done({});
}

void LibsshTransport::Worker::send(Bytes data, Completion<VoidResult> done) {
  if (session_ == nullptr) {
    done(std::unexpected(TransportError::notConnected()));
  } else if (shell_ == nullptr) {
    done(std::unexpected(TransportError::noShell()));
  } else if (data.empty()) {
    done({});
  } else {
    shellOut_.push_back(ShellWrite{std::move(data), 0, std::move(done)});
  }
}

void LibsshTransport::Worker::resize(std::int64_t cols, std::int64_t rows,
                                     Completion<VoidResult> done) {
  if (session_ == nullptr) {
    done(std::unexpected(TransportError::notConnected()));
    return;
  }
  if (shell_ == nullptr) {
    done(std::unexpected(TransportError::noShell()));
    return;
  }
  const auto clampSize = [](std::int64_t v) { return int(std::clamp<std::int64_t>(v, 1, 10000)); };
  if (ssh_channel_change_pty_size(shell_, clampSize(cols), clampSize(rows)) == SSH_ERROR) {
    done(std::unexpected(
        TransportError::sftp(std::string("resize failed: ") + ssh_get_error(session_))));
    return;
  }
  done({});
}

void LibsshTransport::Worker::stat(
    std::string path, Completion<std::expected<std::optional<SFTPEntry>, TransportError>> done) {
  if (auto error = ensureSftp()) {
    done(std::unexpected(*error));
    return;
  }
  const auto id = nextId();
  request(id, wire::Writer(wire::lstat).u32(id).str(path).take(),
          [path, done = std::move(done)](Reply reply) mutable {
            if (reply.type == wire::attrs) {
              auto r = reply.reader();
              const auto attrs = r.attrs();
              done(std::optional<SFTPEntry>(entryFrom(path, attrs)));
            } else if (reply.type == wire::status && reply.statusCode() == wire::noSuchFile) {
              done(std::optional<SFTPEntry>());
            } else {
              done(std::unexpected(TransportError::sftp(reply.problem("stat " + path))));
            }
          });
}

namespace {

// opendir, readdir until the end, close.
struct Lister : std::enable_shared_from_this<Lister> {
  LibsshTransport::Worker& worker;
  std::string path;
  Completion<std::expected<std::vector<SFTPEntry>, TransportError>> done;
  Bytes handle;
  std::vector<SFTPEntry> entries;

  Lister(LibsshTransport::Worker& w, std::string p,
         Completion<std::expected<std::vector<SFTPEntry>, TransportError>> d)
      : worker(w), path(std::move(p)), done(std::move(d)) {}

  void start() {
    const auto id = worker.nextId();
    worker.request(id, wire::Writer(wire::opendir).u32(id).str(path).take(),
                   [self = shared_from_this()](Reply reply) {
                     if (reply.type != wire::handle) return self->fail(reply);
                     auto r = reply.reader();
                     const auto h = r.bytes();
                     self->handle.assign(h.begin(), h.end());
                     self->next();
                   });
  }
  void next() {
    const auto id = worker.nextId();
    worker.request(id, wire::Writer(wire::readdir).u32(id).str(handle).take(),
                   [self = shared_from_this()](Reply reply) {
                     if (reply.type == wire::status && reply.statusCode() == wire::eof) {
                       return self->finish();
                     }
                     if (reply.type != wire::name) return self->fail(reply);
                     auto r = reply.reader();
                     for (auto count = r.u32(); count > 0 && r.ok(); --count) {
                       auto name = r.str();
                       r.str();
                       const auto attrs = r.attrs();
                       if (!r.ok()) break;
                       if (name == "." || name == "..") continue;
                       self->entries.push_back(entryFrom(SFTPPath::join(self->path, name), attrs));
                     }
                     self->next();
                   });
  }
  void finish() {
    const auto id = worker.nextId();
    worker.fireAndForget(id, wire::Writer(wire::close).u32(id).str(handle).take());
    done(std::move(entries));
  }
  void fail(const Reply& reply) {
    if (!handle.empty() && !reply.lost()) {
      const auto id = worker.nextId();
      worker.fireAndForget(id, wire::Writer(wire::close).u32(id).str(handle).take());
    }
    done(std::unexpected(TransportError::sftp(reply.problem("list " + path))));
  }
};

// Writes the source to `path` + partSuffix with many writes in flight, then renames it over
// `path`.
class Uploader final : public LibsshTransport::Worker::Transfer,
                       public std::enable_shared_from_this<Uploader> {
 public:
  Uploader(LibsshTransport::Worker& w, std::unique_ptr<Source> source, std::string path,
           bool resume, std::optional<std::uint32_t> mode, Reporter progress,
           Completion<FileResult> done)
      : worker_(w),
        source_(std::move(source)),
        path_(std::move(path)),
        side_(path_ + std::string(SFTPPath::partSuffix)),
        resume_(resume),
        mode_(mode),
        progress_(std::move(progress)),
        done_(std::move(done)),
        total_(source_->size()) {}

  void start() {
    progress_.report(0.0, true);
    if (!resume_) return openSide(false);
    const auto id = worker_.nextId();
    worker_.request(id, wire::Writer(wire::lstat).u32(id).str(side_).take(),
                    [self = shared_from_this()](Reply reply) {
                      if (reply.lost()) return self->fail(reply);
                      std::optional<std::uint64_t> size;
                      if (reply.type == wire::attrs) {
                        auto r = reply.reader();
                        const auto entry = entryFrom(self->side_, r.attrs());
                        if (entry.kind == SFTPEntry::Kind::file) size = entry.size;
                      }
                      if (size && *size > 0 && *size <= self->total_) {
                        self->resumeFrom(*size);
                      } else {
                        self->openSide(false);
                      }
                    });
  }

  void advance() override {
    if (finished_) return;
    if (done_.canceled()) return abandon(TransportError::canceled());
    if (phase_ != Phase::writing) return;
    const auto chunk = worker_.chunk();
    Bytes buffer;
    while (inFlight_ < worker_.inFlight() && next_ < total_) {
      const auto n = std::size_t(std::min<std::uint64_t>(chunk, total_ - next_));
      buffer.resize(n);
      if (auto error = source_->read(next_, buffer)) {
        finished_ = true;
        closeHandle();
        done_(std::unexpected(std::move(*error)));
        return;
      }
      const auto id = worker_.nextId();
      const auto offset = next_;
      next_ += n;
      ++inFlight_;
      worker_.request(id,
                      wire::Writer(wire::write).u32(id).str(handle_).u64(offset).str(buffer).take(),
                      [self = shared_from_this(), n](Reply reply) {
                        if (self->finished_) return;
                        --self->inFlight_;
                        if (reply.type != wire::status || reply.statusCode() != wire::ok) {
                          return self->fail(reply);
                        }
                        self->acked_ += n;
                        self->progress_.report(self->fraction());
                        if (self->acked_ == self->total_ && self->inFlight_ == 0) {
                          self->finishWrites();
                        }
                      });
    }
  }
  bool finished() const override { return finished_; }

 private:
  enum class Phase { opening, writing, closing };

  double fraction() const { return total_ == 0 ? 1.0 : double(acked_) / double(total_); }

  void openSide(bool keep) {
    const auto id = worker_.nextId();
    const std::uint32_t flags =
        wire::openWrite | (keep ? wire::openRead : wire::openCreate | wire::openTruncate);
    worker_.request(id,
                    wire::Writer(wire::open)
                        .u32(id)
                        .str(side_)
                        .u32(flags)
                        .u32(wire::attrPermissions)
                        .u32(mode_.value_or(0644))
                        .take(),
                    [self = shared_from_this(), keep](Reply reply) {
                      if (self->finished_) return;
                      if (reply.type != wire::handle) return self->fail(reply);
                      auto r = reply.reader();
                      const auto h = r.bytes();
                      self->handle_.assign(h.begin(), h.end());
                      self->setMode(keep);
                    });
  }

  // The mode asked for exactly: the server's umask applies at creation, not to a set.
  void setMode(bool keep) {
    const auto next = [self = shared_from_this(), keep] {
      if (keep) return self->checkResume();
      self->beginWrites(0);
    };
    if (!mode_) return next();
    const auto id = worker_.nextId();
    worker_.request(id,
                    wire::Writer(wire::fsetstat)
                        .u32(id)
                        .str(handle_)
                        .u32(wire::attrPermissions)
                        .u32(*mode_)
                        .take(),
                    [self = shared_from_this(), next](Reply reply) {
                      if (self->finished_) return;
                      if (reply.type != wire::status || reply.statusCode() != wire::ok) {
                        return self->fail(reply);
                      }
                      next();
                    });
  }

  // The side file is continued only when its first and last chunks hold what we would
  // write there; anything else (another file's leftovers) is overwritten from the start.
  // Its size is at most ours, so every byte of it gets rewritten or kept.
  void resumeFrom(std::uint64_t size) {
    resumeSize_ = size;
    openSide(true);
  }
  void checkResume() {
    const auto sample = std::min<std::uint64_t>(resumeSize_, worker_.chunk());
    pendingChecks_ = 2;
    resumeMatches_ = true;
    for (const std::uint64_t offset : {std::uint64_t(0), resumeSize_ - sample}) {
      const auto id = worker_.nextId();
      worker_.request(id,
                      wire::Writer(wire::read)
                          .u32(id)
                          .str(handle_)
                          .u64(offset)
                          .u32(std::uint32_t(sample))
                          .take(),
                      [self = shared_from_this(), offset, sample](Reply reply) {
                        if (self->finished_) return;
                        if (reply.lost()) return self->fail(reply);
                        bool same = false;
                        if (reply.type == wire::data) {
                          auto r = reply.reader();
                          const auto got = r.bytes();
                          Bytes expected(std::size_t(sample), 0);
                          if (got.size() == sample && !self->source_->read(offset, expected)) {
                            same = std::equal(got.begin(), got.end(), expected.begin());
                          }
                        }
                        self->resumeMatches_ = self->resumeMatches_ && same;
                        if (--self->pendingChecks_ == 0) {
                          self->beginWrites(self->resumeMatches_ ? self->resumeSize_ : 0);
                        }
                      });
    }
  }

  void beginWrites(std::uint64_t from) {
    next_ = from;
    acked_ = from;
    phase_ = Phase::writing;
    if (total_ == from) return finishWrites();
    advance();
  }

  void closeHandle() {
    if (handle_.empty()) return;
    const auto id = worker_.nextId();
    worker_.fireAndForget(id, wire::Writer(wire::close).u32(id).str(handle_).take());
    handle_.clear();
  }

  void finishWrites() {
    phase_ = Phase::closing;
    const auto id = worker_.nextId();
    worker_.request(id, wire::Writer(wire::close).u32(id).str(handle_).take(),
                    [self = shared_from_this()](Reply reply) {
                      if (self->finished_) return;
                      self->handle_.clear();
                      if (reply.type != wire::status || reply.statusCode() != wire::ok) {
                        return self->fail(reply);
                      }
                      self->rename();
                    });
  }

  void rename() {
    const auto id = worker_.nextId();
    auto onRenamed = [self = shared_from_this()](Reply reply) {
      if (self->finished_) return;
      if (reply.type != wire::status || reply.statusCode() != wire::ok) return self->fail(reply);
      self->finished_ = true;
      self->progress_.report(1.0, true);
      self->done_({});
    };
    if (worker_.posixRename()) {
      worker_.request(id,
                      wire::Writer(wire::extended)
                          .u32(id)
                          .str("posix-rename@openssh.com")
                          .str(side_)
                          .str(path_)
                          .take(),
                      std::move(onRenamed));
      return;
    }
    // Plain SFTP rename refuses an existing target: remove it first (not atomic).
    worker_.fireAndForget(id, wire::Writer(wire::remove).u32(id).str(path_).take());
    const auto renameId = worker_.nextId();
    worker_.request(renameId, wire::Writer(wire::rename).u32(renameId).str(side_).str(path_).take(),
                    std::move(onRenamed));
  }

  void abandon(TransportError error) {
    finished_ = true;
    closeHandle();
    done_(std::unexpected(std::move(error)));
  }
  void fail(const Reply& reply) {
    if (finished_) return;
    finished_ = true;
    if (!reply.lost()) closeHandle();
    done_(std::unexpected(
        UploadFileError{TransportError::sftp(reply.problem("upload to " + path_))}));
  }

  LibsshTransport::Worker& worker_;
  std::unique_ptr<Source> source_;
  std::string path_;
  std::string side_;
  bool resume_;
  std::optional<std::uint32_t> mode_;
  Reporter progress_;
  Completion<FileResult> done_;
  std::uint64_t total_;
  Phase phase_ = Phase::opening;
  Bytes handle_;
  std::uint64_t next_ = 0;
  std::uint64_t acked_ = 0;
  std::size_t inFlight_ = 0;
  std::uint64_t resumeSize_ = 0;
  int pendingChecks_ = 0;
  bool resumeMatches_ = false;
  bool finished_ = false;
};

// open, fstat, many reads in flight into the sink, close. A sink that may already hold a
// part is asked first; the part is kept when its last chunk matches the server's bytes.
class Downloader final : public LibsshTransport::Worker::Transfer,
                         public std::enable_shared_from_this<Downloader> {
 public:
  Downloader(LibsshTransport::Worker& w, std::string path, std::shared_ptr<Sink> sink,
             Reporter progress, Completion<VoidResult> done)
      : worker_(w),
        path_(std::move(path)),
        sink_(std::move(sink)),
        progress_(std::move(progress)),
        done_(std::move(done)) {}

  void start() {
    progress_.report(0.0, true);
    const auto id = worker_.nextId();
    worker_.request(id,
                    wire::Writer(wire::open).u32(id).str(path_).u32(wire::openRead).u32(0).take(),
                    [self = shared_from_this()](Reply reply) {
                      if (self->finished_) return;
                      if (reply.type != wire::handle) return self->fail(reply);
                      auto r = reply.reader();
                      const auto h = r.bytes();
                      self->handle_.assign(h.begin(), h.end());
                      self->stat();
                    });
  }

  void advance() override {
    if (finished_) return;
    if (done_.canceled()) return abandon(TransportError::canceled());
    if (!reading_) return;
    const auto chunk = worker_.chunk();
    while (inFlight_ < worker_.inFlight() && !gaps_.empty()) {
      const auto [offset, length] = gaps_.front();
      gaps_.pop_front();
      issue(offset, length);
    }
    // Nothing is asked for past a known end (the file shrank), nor past the sink's reach.
    const auto end = std::min(size_, end_);
    const auto reach = sink_->reach(std::uint64_t(chunk) * worker_.inFlight());
    while (inFlight_ < worker_.inFlight() && next_ < end) {
      const auto length = std::uint32_t(std::min<std::uint64_t>(chunk, end - next_));
      if (reach < next_ || reach - next_ < length) break;
      issue(next_, length);
      next_ += length;
    }
    if (inFlight_ == 0 && gaps_.empty() && next_ >= end) finish();
  }
  bool finished() const override { return finished_; }

 private:
  void stat() {
    const auto id = worker_.nextId();
    worker_.request(id, wire::Writer(wire::fstat).u32(id).str(handle_).take(),
                    [self = shared_from_this()](Reply reply) {
                      if (self->finished_) return;
                      if (reply.type != wire::attrs) return self->fail(reply);
                      auto r = reply.reader();
                      const auto entry = entryFrom(self->path_, r.attrs());
                      if (entry.kind == SFTPEntry::Kind::directory) {
                        return self->abandon(
                            TransportError::sftp("download " + self->path_ + ": is a directory"));
                      }
                      self->size_ = entry.size;
                      const auto kept = self->sink_->kept(self->size_);
                      if (!kept) return self->begin(0);
                      self->check(*kept);
                    });
  }

  // Reads the chunk before `kept` back from the server: the part is continued only when
  // the sink holds the same bytes there, as a changed remote file would not.
  void check(std::uint64_t kept) {
    const auto sample = std::min<std::uint64_t>(kept, worker_.chunk());
    const auto offset = kept - sample;
    const auto id = worker_.nextId();
    worker_.request(
        id,
        wire::Writer(wire::read).u32(id).str(handle_).u64(offset).u32(std::uint32_t(sample)).take(),
        [self = shared_from_this(), kept, offset, sample](Reply reply) {
          if (self->finished_) return;
          if (reply.lost()) return self->fail(reply);
          bool same = false;
          if (reply.type == wire::data) {
            auto r = reply.reader();
            const auto got = r.bytes();
            same = r.ok() && got.size() == sample && self->sink_->holds(offset, got);
          }
          self->begin(same ? kept : 0);
        });
  }

  void begin(std::uint64_t from) {
    if (auto error = sink_->begin(from, size_)) {
      return abandon(TransportError::sftp("download " + path_ + ": " + *error));
    }
    next_ = from;
    received_ = from;
    reading_ = true;
    if (from > 0) progress_.report(fraction(), true);
    advance();
  }

  double fraction() const {
    return size_ == 0 ? 1.0 : std::min(1.0, double(received_) / double(size_));
  }

  void issue(std::uint64_t offset, std::uint32_t length) {
    const auto id = worker_.nextId();
    ++inFlight_;
    worker_.request(
        id, wire::Writer(wire::read).u32(id).str(handle_).u64(offset).u32(length).take(),
        [self = shared_from_this(), offset, length](Reply reply) {
          if (self->finished_) return;
          --self->inFlight_;
          if (reply.type == wire::status && reply.statusCode() == wire::eof) {
            // The file shrank since fstat.
            self->end_ = std::min(self->end_, offset);
          } else if (reply.type == wire::data) {
            auto r = reply.reader();
            const auto got = r.bytes();
            if (got.size() > length || !r.ok()) return self->fail(reply);
            if (auto error = self->sink_->put(offset, got)) {
              return self->abandon(TransportError::sftp("download " + self->path_ + ": " + *error));
            }
            self->received_ += got.size();
            if (got.empty()) {
              self->end_ = std::min(self->end_, offset);
            } else if (got.size() < length) {
              // A short read is not the end of the file: ask again for the rest.
              self->gaps_.emplace_back(offset + got.size(), std::uint32_t(length - got.size()));
            }
            self->progress_.report(self->fraction());
          } else {
            return self->fail(reply);
          }
          self->advance();
        });
  }

  void finish() {
    finished_ = true;
    closeHandle();
    if (auto error = sink_->finish(std::min(end_, size_))) {
      done_(std::unexpected(TransportError::sftp("download " + path_ + ": " + *error)));
      return;
    }
    progress_.report(1.0, true);
    done_({});
  }

  void closeHandle() {
    if (handle_.empty()) return;
    const auto id = worker_.nextId();
    worker_.fireAndForget(id, wire::Writer(wire::close).u32(id).str(handle_).take());
    handle_.clear();
  }

  void abandon(TransportError error) {
    finished_ = true;
    closeHandle();
    done_(std::unexpected(std::move(error)));
  }
  void fail(const Reply& reply) {
    if (finished_) return;
    finished_ = true;
    if (!reply.lost()) closeHandle();
    done_(std::unexpected(TransportError::sftp(reply.problem("download " + path_))));
  }

  LibsshTransport::Worker& worker_;
  std::string path_;
  std::shared_ptr<Sink> sink_;
  Reporter progress_;
  Completion<VoidResult> done_;
  Bytes handle_;
  std::deque<std::pair<std::uint64_t, std::uint32_t>> gaps_;
  std::uint64_t size_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t end_ = ~std::uint64_t(0);
  std::size_t inFlight_ = 0;
  bool reading_ = false;
  bool finished_ = false;
};

}  // namespace

void LibsshTransport::Worker::list(
    std::string path, Completion<std::expected<std::vector<SFTPEntry>, TransportError>> done) {
  if (auto error = ensureSftp()) {
    done(std::unexpected(*error));
    return;
  }
  std::make_shared<Lister>(*this, std::move(path), std::move(done))->start();
}

void LibsshTransport::Worker::upload(std::unique_ptr<Source> source, std::string path, bool resume,
                                     std::optional<std::uint32_t> mode, Reporter progress,
                                     Completion<FileResult> done) {
  if (auto error = ensureSftp()) {
    done(std::unexpected(UploadFileError{*error}));
    return;
  }
  auto uploader = std::make_shared<Uploader>(*this, std::move(source), std::move(path), resume,
                                             mode, std::move(progress), std::move(done));
  addTransfer(uploader);
  uploader->start();
}

void LibsshTransport::Worker::download(std::string path, std::shared_ptr<Sink> sink,
                                       Reporter progress, Completion<VoidResult> done) {
  if (auto error = ensureSftp()) {
    done(std::unexpected(*error));
    return;
  }
  auto downloader = std::make_shared<Downloader>(*this, std::move(path), std::move(sink),
                                                 std::move(progress), std::move(done));
  addTransfer(downloader);
  downloader->start();
}

namespace {

// Runs `job` on the I/O thread with a Completion<T> that resumes the caller on its own
// executor; the caller's cancellation slot raises the flag the long transfers watch.
template <class T, class Job>
asio::awaitable<T> onWorker(std::shared_ptr<LibsshTransport::Worker> worker, Job job) {
  auto initiate = [worker, job = std::move(job)](auto handler) mutable {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<LibsshTransport::Worker> weak = worker;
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

// Runs a download into `sink` on the worker; the progress goes to this coroutine's executor.
asio::awaitable<VoidResult> fetchInto(std::shared_ptr<LibsshTransport::Worker> worker,
                                      std::string path, std::shared_ptr<Sink> sink,
                                      SSHTransport::Progress progress) {
  auto ex = co_await asio::this_coro::executor;
  auto* w = worker.get();
  auto op = onWorker<VoidResult>(
      std::move(worker),
      [w, path = std::move(path), sink = std::move(sink),
       reporter = Reporter(std::move(progress), ex)](Completion<VoidResult> done) mutable {
        w->download(std::move(path), std::move(sink), std::move(reporter), std::move(done));
      });
  co_return co_await std::move(op);
}

// Runs an upload from `source` on the worker; the progress goes to this coroutine's executor.
asio::awaitable<FileResult> sendFrom(std::shared_ptr<LibsshTransport::Worker> worker,
                                     std::unique_ptr<Source> source, std::string path, bool resume,
                                     std::optional<std::uint32_t> mode,
                                     SSHTransport::Progress progress) {
  auto ex = co_await asio::this_coro::executor;
  auto* w = worker.get();
  auto op = onWorker<FileResult>(
      std::move(worker),
      [w, source = std::move(source), path = std::move(path), resume, mode,
       reporter = Reporter(std::move(progress), ex)](Completion<FileResult> done) mutable {
        w->upload(std::move(source), std::move(path), resume, mode, std::move(reporter),
                  std::move(done));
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
  auto op = onWorker<VoidResult>(worker_,
                                 [w = worker_.get(), config = std::move(config),
                                  agent = std::move(agent)](Completion<VoidResult> done) mutable {
                                   w->connect(std::move(config), std::move(agent), std::move(done));
                                 });
  co_return co_await std::move(op);
}

asio::awaitable<void> LibsshTransport::disconnect() {
  auto op = onWorker<VoidResult>(worker_, [w = worker_.get()](Completion<VoidResult> done) mutable {
    w->disconnect(std::move(done));
  });
  co_await std::move(op);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::openShell(
    std::string termType, std::int64_t cols, std::int64_t rows) {
  auto ex = co_await asio::this_coro::executor;
  auto op = onWorker<VoidResult>(worker_, [w = worker_.get(), termType = std::move(termType), cols,
                                           rows, ex,
                                           slot = onOutput_](Completion<VoidResult> done) mutable {
    w->openShell(std::move(termType), cols, rows, std::move(ex), std::move(slot), std::move(done));
  });
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::send(Bytes data) {
  auto op = onWorker<VoidResult>(
      worker_, [w = worker_.get(), data = std::move(data)](Completion<VoidResult> done) mutable {
        w->send(std::move(data), std::move(done));
      });
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::resize(std::int64_t cols,
                                                                             std::int64_t rows) {
  auto op = onWorker<VoidResult>(
      worker_, [w = worker_.get(), cols, rows](Completion<VoidResult> done) mutable {
        w->resize(cols, rows, std::move(done));
      });
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<std::optional<SFTPEntry>, TransportError>> LibsshTransport::stat(
    std::string path) {
  using R = std::expected<std::optional<SFTPEntry>, TransportError>;
  auto op =
      onWorker<R>(worker_, [w = worker_.get(), path = std::move(path)](Completion<R> done) mutable {
        w->stat(std::move(path), std::move(done));
      });
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<std::vector<SFTPEntry>, TransportError>> LibsshTransport::list(
    std::string path) {
  using R = std::expected<std::vector<SFTPEntry>, TransportError>;
  auto op =
      onWorker<R>(worker_, [w = worker_.get(), path = std::move(path)](Completion<R> done) mutable {
        w->list(std::move(path), std::move(done));
      });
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
  auto op = sendFrom(worker_, std::make_unique<MemorySource>(std::move(data)), std::move(path),
                     resume, mode, std::move(progress));
  auto sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(std::get<TransportError>(sent.error()));
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<void, UploadFileError>> LibsshTransport::uploadFile(
    std::filesystem::path local, std::string path, bool resume, Progress progress) {
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    co_return std::unexpected(
        UploadFileError{LocalReadError{local, std::error_code(errno, std::generic_category())}});
  }
  struct ::stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    auto whole =
        SSHTransport::uploadFile(std::move(local), std::move(path), resume, std::move(progress));
    co_return co_await std::move(whole);
  }
  auto op = sendFrom(worker_, std::make_unique<FileSource>(local, fd, std::uint64_t(info.st_size)),
                     std::move(path), resume, std::nullopt, std::move(progress));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<Bytes, TransportError>> LibsshTransport::download(std::string path,
                                                                                Progress progress) {
  // The sink is filled on the I/O thread and read here only after the completion, which
  // is posted after its last use there.
  auto sink = std::make_shared<MemorySink>();
  auto op = fetchInto(worker_, std::move(path), sink, std::move(progress));
  auto fetched = co_await std::move(op);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return std::move(sink->data);
}

asio::awaitable<std::expected<void, TransportError>> LibsshTransport::downloadFile(
    std::string path, std::filesystem::path local, bool resume, Progress progress) {
  const std::filesystem::path side = local.string() + std::string(SFTPPath::partSuffix);
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(TransportError::sftp("cannot write " + side.string() + ": " + why));
  };
  // Never through a link nor into a device or a pipe someone left under that name.
  struct ::stat info{};
  if (::lstat(side.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    co_return refuse("it exists and is not a regular file");
  }
  const int fd = ::open(side.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) co_return refuse(errnoText(errno));
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    co_return refuse("it exists and is not a regular file");
  }
  auto op = fetchInto(worker_, std::move(path), std::make_shared<FileSink>(side, fd, resume),
                      std::move(progress));
  co_return co_await std::move(op);
}

std::optional<LibsshTransport::UnknownHostKey> LibsshTransport::unknownHostKey() const {
  std::lock_guard lock(worker_->keyMutex);
  return worker_->unknownKey;
}

std::expected<void, std::string> LibsshTransport::trustHostKey(std::string_view fingerprint) {
  UnknownHostKey key;
  {
    std::lock_guard lock(worker_->keyMutex);
    if (!worker_->unknownKey) return std::unexpected("no unknown host key to trust");
    if (worker_->unknownKey->fingerprint != fingerprint) {
      return std::unexpected("the host key changed since the user was asked");
    }
    key = *worker_->unknownKey;
  }
  const std::filesystem::path file(key.knownHostsPath);
  std::error_code ignored;
  if (file.has_parent_path() && !std::filesystem::exists(file.parent_path())) {
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ignored);
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot open " + key.knownHostsPath + ": " + errnoText(errno));
  std::string line = knownHostsLine(key.host, key.port, key.type, key.publicKey);
  // A file that does not end in a line feed would glue our entry to its last line.
  struct ::stat info{};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') line.insert(0, "\n");
  }
  const auto written = ::write(fd, line.data(), line.size());
  const int error = errno;
  ::close(fd);
  if (written != ssize_t(line.size())) {
    return std::unexpected("cannot write " + key.knownHostsPath + ": " + errnoText(error));
  }
  std::lock_guard lock(worker_->keyMutex);
  if (worker_->unknownKey == key) worker_->unknownKey.reset();
  return {};
}

}  // namespace vesk
