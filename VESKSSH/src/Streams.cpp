// The byte stream under an SSH session: a TCP connection of our own (so a failure to reach
// the server says so in the words the reconnect logic looks for), or a proxy command's
// standard input and output, relayed so that we know when the server last spoke.

#include "Worker.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk {

using namespace detail::libssh;

namespace {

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

// A socket of our own: the kernel knows when data last came in (TCP_INFO), which is all a
// frozen path needs, at no cost per byte.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  int fd() const override { return fd_; }
  Clock::time_point lastHeard() override {
    tcp_info info{};
    socklen_t length = sizeof info;
    const auto now = Clock::now();
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return now;
    return now - std::chrono::milliseconds(info.tcpi_last_data_recv);
  }

 private:
  int fd_;
};

// The proxy command runs with one end of a socket pair as its standard input and output;
// libssh gets one end of another; a thread moves the bytes between them and notes when
// bytes last came from the command. Sockets rather than pipes, so that a command that has
// gone never raises SIGPIPE here.
class ProxyStream final : public Stream {
 public:
  static std::expected<std::unique_ptr<Stream>, std::string> start(
      const std::vector<std::string>& argv) {
    const auto fail = [&](const std::string& why) {
      return std::unexpected("connect() failed: cannot run the proxy command " + argv.front() +
                             ": " + why);
    };
    int child[2];
    int ssh[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, child) != 0) {
      return fail(errnoText(errno));
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ssh) != 0) {
      const int code = errno;
      ::close(child[0]);
      ::close(child[1]);
      return fail(errnoText(code));
    }
    // In our process group, as OpenSSH runs it, so that a jump host's passphrase or host-key
    // question can use the terminal; with the signals we may ignore or block back at their
    // defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) {
      sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(child[1]);
    if (rc != 0) {
      ::close(child[0]);
      ::close(ssh[0]);
      ::close(ssh[1]);
      return fail(errnoText(rc));
    }
    return std::unique_ptr<Stream>(new ProxyStream(pid, child[0], ssh[0], ssh[1]));
  }

  ~ProxyStream() override {
    const char quit = 'q';
    [[maybe_unused]] const auto n = ::write(wake_[1], &quit, 1);
    if (thread_.joinable()) thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(command_);
    ::close(ours_);
    // As OpenSSH ends its proxy command; one that ignores it is killed.
    if (!exited_) {
      ::kill(pid_, SIGHUP);
      for (int i = 0; i < 50 && !reaped(); ++i) ::usleep(10000);
      if (!exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }

  int fd() const override { return ssh_; }
  Clock::time_point lastHeard() override {
    return Clock::time_point(Clock::duration(heard_.load()));
  }
  std::optional<std::string> endedEarly() override {
    if (spoke_.load()) return std::nullopt;
    // Its output ends a moment before it can be reaped: wait that moment (a failure path).
    for (int i = 0; i < 50 && !reaped(); ++i) ::usleep(10000);
    if (!reaped()) return std::nullopt;
    std::string how = WIFEXITED(status_)
                          ? "exited with status " + std::to_string(WEXITSTATUS(status_))
                          : "was killed by signal " + std::to_string(WTERMSIG(status_));
    return "connect() failed: the proxy command " + how + " before the server answered";
  }

 private:
  ProxyStream(pid_t pid, int command, int ours, int ssh)
      : pid_(pid), command_(command), ours_(ours), ssh_(ssh) {
    heard_ = Clock::now().time_since_epoch().count();
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    for (const int fd : {command_, ours_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { relay(); });
  }

  bool reaped() {
    if (exited_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

  // Reads what `from` has into `buffer` (up to a bound); false once `from` has ended.
  static bool readInto(int from, std::vector<char>& buffer, bool& got) {
    char chunk[65536];
    while (buffer.size() < maxBuffered) {
      const ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
      if (n > 0) {
        got = true;
        buffer.insert(buffer.end(), chunk, chunk + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }
  // Writes what `buffer` holds to `to` as far as it takes it; a side that broke gets nothing
  // more.
  static void writeFrom(int to, std::vector<char>& buffer) {
    std::size_t sent = 0;
    while (sent < buffer.size()) {
      const ssize_t n = ::send(to, buffer.data() + sent, buffer.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += std::size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      buffer.clear();
      return;
    }
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(sent));
  }

  void relay() {
    std::vector<char> toServer;
    std::vector<char> toSsh;
    bool serverOpen = true;  // the command still sends
    bool sshOpen = true;     // libssh still sends
    bool serverEnded = false;
    bool sshEnded = false;
    for (;;) {
      // An end on one side is passed on to the other once its bytes have gone.
      if (!serverOpen && toSsh.empty() && !serverEnded) {
        ::shutdown(ours_, SHUT_WR);
        serverEnded = true;
      }
      if (!sshOpen && toServer.empty() && !sshEnded) {
        ::shutdown(command_, SHUT_WR);
        sshEnded = true;
      }
      if (!serverOpen && !sshOpen) return;
      const auto wants = [](bool open, const std::vector<char>& in, const std::vector<char>& out) {
        return short((open && in.size() < maxBuffered ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT));
      };
      const short forCommand = wants(serverOpen, toSsh, toServer);
      const short forSsh = wants(sshOpen, toServer, toSsh);
      pollfd fds[3] = {{wake_[0], POLLIN, 0},
                       {forCommand != 0 ? command_ : -1, forCommand, 0},
                       {forSsh != 0 ? ours_ : -1, forSsh, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      constexpr short readable = POLLIN | POLLHUP | POLLERR;
      bool heard = false;
      if (serverOpen && (fds[1].revents & readable) != 0) {
        serverOpen = readInto(command_, toSsh, heard);
      }
      if (heard) {
        heard_ = Clock::now().time_since_epoch().count();
        spoke_ = true;
      }
      bool ignored = false;
      if (sshOpen && (fds[2].revents & readable) != 0) sshOpen = readInto(ours_, toServer, ignored);
      writeFrom(ours_, toSsh);
      writeFrom(command_, toServer);
    }
  }

  static constexpr std::size_t maxBuffered = 1u << 20;

  pid_t pid_;
  int command_;
  int ours_;
  int ssh_;
  int wake_[2] = {-1, -1};
  int status_ = 0;
  bool exited_ = false;
  std::atomic<Clock::rep> heard_{0};
  std::atomic<bool> spoke_{false};
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<Stream>, std::string> detail::libssh::openStream(
    const std::string& host, std::int64_t port, const LibsshTransport::Options& options) {
  if (!options.proxyCommand.empty()) return ProxyStream::start(options.proxyCommand);
  auto fd = tcpConnect(host, port, options);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<Stream>(new TcpStream(*fd));
}

}  // namespace vesk
