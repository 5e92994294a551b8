/*
 * Relays TCP connections from a loopback port to a target port on the same machine, holding bytes
 * back for a set delay in each direction. One thread in run() owns the connections; callers steer
 * it through shared flags and one-byte commands written to a pipe that its poll watches. Each turn
 * polls, moves bytes through a queue per direction, accepts newcomers and then takes at most one
 * command. Freezing stops the traffic but keeps sockets open, while cutting and destruction reset
 * the clients.
 */
#include "support/TCPRelay.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <deque>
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

using Clock = std::chrono::steady_clock;

// Bytes read from one side, to be written to the other once due.
struct Chunk {
  Clock::time_point due;
  std::vector<char> bytes;
  std::size_t sent = 0;
};

// What one direction holds; reading stops past a bound, so a slow side slows the other.
struct Queue {
  // Chunks are appended in reading order with the same delay, so the front one is always due first
  // and ready() need not look further.
  std::deque<Chunk> chunks;
  std::size_t bytes = 0;
  // The bound is 32 MiB, 33554432 bytes. It is checked before a read, so a queue can pass it by up
  // to one 65536-byte buffer.
  bool full() const { return bytes > (32u << 20); }
  bool empty() const { return chunks.empty(); }
  bool ready(Clock::time_point now) const { return !chunks.empty() && chunks.front().due <= now; }
};

// One relayed connection.
struct Pair {
  // Plain numbers with no destructor, so pairs can move between vectors freely; closePair()
  // releases them.
  int client = -1;
  int server = -1;
  Queue toServer;
  Queue toClient;
};

// Moves what `from` has into `queue` (due after `delay`) and what is due in `queue` into
// `to`; false once a side is closed or broken.
bool shuttle(int from, int to, Queue& queue, bool readable, std::chrono::milliseconds delay) {
  // Taken once for the whole call. With a zero delay a chunk read below is due exactly now and
  // leaves in the same call; with 20 ms it waits for a later turn.
  const auto now = Clock::now();
  if (readable) {
    char chunk[65536];
    while (!queue.full()) {
      const ssize_t n = ::read(from, chunk, sizeof chunk);
      if (n > 0) {
        queue.chunks.push_back({now + delay, std::vector<char>(chunk, chunk + n), 0});
        queue.bytes += std::size_t(n);
        continue;
      }
      // End of stream returns before the sending loop, leaving the queue for the caller to flush.
      if (n == 0) return false;
      if (errno == EINTR) continue;
      // Nothing more to read for now. The sockets must be non-blocking, or this loop would hang
      // the relay's only thread.
      if (errno == EAGAIN) break;
      return false;
    }
  }
  while (queue.ready(now)) {
    auto& front = queue.chunks.front();
    const ssize_t n =
        ::send(to, front.bytes.data() + front.sent, front.bytes.size() - front.sent, MSG_NOSIGNAL);
    if (n > 0) {
      front.sent += std::size_t(n);
      // If send takes 40000 of 65536 bytes, the chunk stays in front with 25536 left, and `bytes`
      // drops by the full 65536 only once those have gone too.
      if (front.sent == front.bytes.size()) {
        queue.bytes -= front.bytes.size();
        queue.chunks.pop_front();
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    return false;
  }
  return true;
}

// Everything still held goes out now, as TCP would deliver what was already sent.
void flush(int from, int to, Queue& queue, bool readable) {
  // The clock's epoch lies in the past, which makes every held chunk due.
  for (auto& c : queue.chunks) c.due = Clock::time_point();
  shuttle(from, to, queue, readable, std::chrono::milliseconds(0));
}

void closePair(Pair& pair, bool resetClient) {
  if (resetClient) {
    // Lingering on with a zero timeout makes close send a reset, so the client sees a broken
    // connection rather than an orderly end.
    const linger hard{1, 0};
    ::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ::close(pair.client);
  ::close(pair.server);
}

}  // namespace

TCPRelay::TCPRelay(int targetPort, std::chrono::milliseconds oneWayDelay)
    : targetPort_(targetPort), delay_(oneWayDelay) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below for port_.
  auto addr = loopback(0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::pipe(wake_) != 0) {
    throw std::runtime_error("relay: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Lets the accept loop in run() stop when no connection is waiting.
  setNonBlocking(listenFd_);
  thread_ = std::thread([this] { run(); });
}

TCPRelay::~TCPRelay() {
  // The thread must have left run() before the descriptors it polls are closed.
  command('q');
  thread_.join();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TCPRelay::command(char c) { [[maybe_unused]] const auto n = ::write(wake_[1], &c, 1); }

void TCPRelay::freeze(bool on) {
  // The flag is set before the wake-up so the next turn sees it. run() has no branch for 'f'; the
  // byte just ends a poll that might otherwise wait indefinitely.
  frozen_ = on;
  command('f');
}

void TCPRelay::cutAll() {
  // One cut at a time: two callers starting from the same count would both return after the first
  // cut, and the second could then break connections opened since.
  std::lock_guard lock(commandMutex_);
  // Read before the command is sent; a cut finished before this read would go unnoticed and the
  // wait would not end.
  const int before = cutsDone_;
  command('c');
  while (cutsDone_ == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TCPRelay::run() {
  std::vector<Pair> pairs;
  for (;;) {
    // Copied once so that the poll set and the relaying below agree for the whole turn.
    const bool frozen = frozen_;
    const auto now = Clock::now();
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    int timeout = -1;
    for (const auto& p : pairs) {
      // `in` is filled from this socket and `out` drains into it. Write readiness is requested
      // only when a chunk is due, since an idle socket is nearly always writable and poll would
      // return at once.
      const auto events = [&](const Queue& in, const Queue& out) {
        return short((in.full() ? 0 : POLLIN) | (out.ready(now) ? POLLOUT : 0));
      };
      // A frozen relay watches nothing, so the sockets stay open and still.
      fds.push_back({frozen ? -1 : p.client, events(p.toServer, p.toClient), 0});
      fds.push_back({frozen ? -1 : p.server, events(p.toClient, p.toServer), 0});
      for (const auto* q : {&p.toServer, &p.toClient}) {
        if (frozen || q->empty() || q->ready(now)) continue;
        // Rounded up so that poll does not wake just short of the due time and spin. Fronts due in
        // 12.3 and 4.6 ms give 13 and 5, and the timeout becomes 5.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(q->chunks.front().due - now);
        timeout = timeout < 0 ? int(wait.count()) : std::min(timeout, int(wait.count()));
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;

    std::vector<Pair> alive;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      auto& p = pairs[i];
      // Due times keep passing during a freeze, so overdue chunks leave on the first turn after
      // it.
      if (frozen) {
        alive.push_back(std::move(p));
        continue;
      }
      // Two fixed entries come first, then two per pair: pair 0 uses 2 and 3, pair 1 uses 4 and 5.
      const auto& c = fds[2 + 2 * i];
      const auto& s = fds[3 + 2 * i];
      // Called even without events, because a poll timeout is what announces a due chunk. Hangups
      // and errors count as readable so that read can report them.
      const bool ok = shuttle(p.client, p.server, p.toServer,
                              (c.revents & (POLLIN | POLLHUP | POLLERR)) != 0, delay_) &&
                      shuttle(p.server, p.client, p.toClient,
                              (s.revents & (POLLIN | POLLHUP | POLLERR)) != 0, delay_);
      if (ok) {
        alive.push_back(std::move(p));
      } else {
        // Whatever one side still had for the other goes first, as TCP would deliver it.
        flush(p.client, p.server, p.toServer, false);
        flush(p.server, p.client, p.toClient, false);
        closePair(p, false);
      }
    }
    pairs = std::move(alive);

    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        // Counts refused clients and those whose target connection fails as well.
        ++accepted_;
        if (refusing_) {
          // The kernel has already completed the handshake, so the client's connect can succeed
          // before this reset reaches it.
          const linger hard{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          ::close(client);
          continue;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto addr = loopback(targetPort_);
        // The socket is still blocking here, so connect has succeeded or failed by the time it
        // returns.
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          if (server >= 0) ::close(server);
          ::close(client);
          continue;
        }
        setNonBlocking(server);
        // Without this, Nagle's algorithm could hold small writes back and add to the configured
        // delay.
        const int on = 1;
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Added after the pass over `fds`, which has no entries for it; the next turn polls it.
        pairs.push_back(Pair{client, server, {}, {}});
      }
    }

    if (fds[0].revents & POLLIN) {
      char c = 0;
      // Further commands stay in the pipe and make the next poll return immediately.
      if (::read(wake_[0], &c, 1) != 1) continue;
      if (c == 'q' || c == 'c') {
        for (auto& p : pairs) {
          // Deliver what was already read, drain what is waiting, then break the line.
          flush(p.client, p.server, p.toServer, true);
          flush(p.server, p.client, p.toClient, false);
          closePair(p, true);
        }
        pairs.clear();
        // Raised after the pairs are closed, so cutAll() returns with the connections already
        // gone.
        ++cutsDone_;
      }
      if (c == 'q') return;
    }
  }
}

}  // namespace vesk::test
