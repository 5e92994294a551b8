#include "support/TCPRelay.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vesk::test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One relayed connection: bytes read from one side wait in a buffer until the other side
// takes them.
struct Pair {
  int client = -1;
  int server = -1;
  std::vector<char> toServer;
  std::vector<char> toClient;
};

// Moves what `from` has into `buffer` and what `buffer` holds into `to`; false once a side
// is closed or broken.
bool shuttle(int from, int to, std::vector<char>& buffer, bool readable) {
  if (readable) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(from, chunk, sizeof chunk);
      if (n > 0) {
        buffer.insert(buffer.end(), chunk, chunk + n);
        if (buffer.size() > (4u << 20)) break;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return false;
    }
  }
  // Sent bytes leave the buffer once at the end: erasing after every send moves megabytes
  // each time, which sanitizer builds feel.
  std::size_t sent = 0;
  bool ok = true;
  while (sent < buffer.size()) {
    const ssize_t n = ::send(to, buffer.data() + sent, buffer.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    ok = false;
    break;
  }
  buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(sent));
  return ok;
}

void closePair(Pair& pair, bool resetClient) {
  if (resetClient) {
    const linger hard{1, 0};
    ::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ::close(pair.client);
  ::close(pair.server);
}

}  // namespace

TCPRelay::TCPRelay(int targetPort) : targetPort_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = loopback(0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::pipe(wake_) != 0) {
    throw std::runtime_error("relay: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  setNonBlocking(listenFd_);
  thread_ = std::thread([this] { run(); });
}

TCPRelay::~TCPRelay() {
  command('q');
  thread_.join();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TCPRelay::command(char c) { [[maybe_unused]] const auto n = ::write(wake_[1], &c, 1); }

void TCPRelay::cutAll() {
  std::lock_guard lock(commandMutex_);
  const int before = cutsDone_;
  command('c');
  while (cutsDone_ == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TCPRelay::run() {
  std::vector<Pair> pairs;
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const auto& p : pairs) {
      fds.push_back({p.client, short(POLLIN | (p.toClient.empty() ? 0 : POLLOUT)), 0});
      fds.push_back({p.server, short(POLLIN | (p.toServer.empty() ? 0 : POLLOUT)), 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;

    std::vector<Pair> alive;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      auto& p = pairs[i];
      const auto& c = fds[2 + 2 * i];
      const auto& s = fds[3 + 2 * i];
      const bool ok =
          shuttle(p.client, p.server, p.toServer,
                  (c.revents & (POLLIN | POLLHUP | POLLERR)) != 0) &&
          shuttle(p.server, p.client, p.toClient, (s.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
      if (ok) {
        alive.push_back(std::move(p));
      } else {
        // Whatever one side still had for the other goes first, as TCP would deliver it.
        shuttle(p.client, p.server, p.toServer, false);
        shuttle(p.server, p.client, p.toClient, false);
        closePair(p, false);
      }
    }
    pairs = std::move(alive);

    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        ++accepted_;
        if (refusing_) {
          const linger hard{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          ::close(client);
          continue;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto addr = loopback(targetPort_);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          if (server >= 0) ::close(server);
          ::close(client);
          continue;
        }
        setNonBlocking(server);
        const int on = 1;
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        pairs.push_back(Pair{client, server, {}, {}});
      }
    }

    if (fds[0].revents & POLLIN) {
      char c = 0;
      if (::read(wake_[0], &c, 1) != 1) continue;
      if (c == 'q' || c == 'c') {
        for (auto& p : pairs) {
          // Deliver what was already read, drain what is waiting, then break the line.
          shuttle(p.client, p.server, p.toServer, true);
          shuttle(p.server, p.client, p.toClient, false);
          closePair(p, true);
        }
        pairs.clear();
        ++cutsDone_;
      }
      if (c == 'q') return;
    }
  }
}

}  // namespace vesk::test
