// One request line out and one answer line back over a Unix-domain socket.

#include <vesk/core/UnixSocketLine.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesk::UnixSocketClient {
namespace {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events`; false when the deadline passed first.
bool waitReady(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

}  // namespace

std::string_view describe(SocketError error) {
  switch (error) {
    case SocketError::cantCreate:
      return "could not create a socket";
    case SocketError::cantConnect:
      return "could not connect to the socket";
    case SocketError::writeFailed:
      return "could not send the request";
    case SocketError::wrongPeer:
      return "the socket belongs to another user";
  }
  return "unknown socket error";
}

std::expected<Bytes, SocketError> roundTrip(std::string_view path,
                                            std::span<const std::uint8_t> send,
                                            std::optional<std::chrono::milliseconds> bound) {
  sockaddr_un address{};
  // A path cut to fit could name somebody else's socket, which would then receive the token;
  // an empty path or one holding NUL would select the abstract namespace. Refuse them all.
  if (path.empty() || path.size() > sizeof(address.sun_path) - 1 ||
      path.find('\0') != std::string_view::npos) {
    return std::unexpected(SocketError::cantConnect);
  }
  std::optional<Clock::time_point> deadline;
  if (bound) deadline = Clock::now() + *bound;

  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::unexpected(SocketError::cantCreate);

  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int rc = 0;
  do {
    rc = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(SocketError::cantConnect);

  // What is sent may be a secret: only for a listener of our own user, or root's.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      length != sizeof peer || (peer.uid != ::geteuid() && peer.uid != 0)) {
    return std::unexpected(SocketError::wrongPeer);
  }

  std::size_t written = 0;
  while (written < send.size()) {
    if (!waitReady(socket.fd(), POLLOUT, deadline))
      return std::unexpected(SocketError::writeFailed);
    // MSG_NOSIGNAL: a server that closed early is an error value, not a SIGPIPE.
    const auto n = ::send(socket.fd(), send.data() + written, send.size() - written,
                          MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::unexpected(SocketError::writeFailed);
    written += static_cast<std::size_t>(n);
  }

  Bytes received;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    if (!waitReady(socket.fd(), POLLIN, deadline)) break;  // expiry reads as an early close
    const auto n = ::recv(socket.fd(), buffer.data(), buffer.size(), deadline ? MSG_DONTWAIT : 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const auto chunk = std::span(buffer).first(static_cast<std::size_t>(n));
    received.insert(received.end(), chunk.begin(), chunk.end());
    if (std::ranges::find(chunk, std::uint8_t{'\n'}) != chunk.end()) break;
  }
  return received;
}

}  // namespace vesk::UnixSocketClient
