/*
 * Accepts Unix-domain connections on a background thread and hands them to a callback one at a
 * time. The constructor binds and listens before starting the thread, so clients can connect once
 * it returns; the destructor stops the thread through a pipe that serve() polls beside the
 * listener. FakeBridge builds on this with a callback that reads one line, records it under a
 * mutex and sends back the computed answer.
 */
#include "support/SocketServer.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesk::test {

SocketServer::SocketServer(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // With Linux's 108-byte sun_path, 107 characters fit and 108 are refused, which leaves room for
  // the final zero.
  if (path_.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
  // The unlink that follows clears a socket file left at this path, which would make bind fail.
  std::memcpy(address.sun_path, path_.data(), path_.size());
  ::unlink(path_.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot listen at " + path_);
  }
  // Started last, since serve() uses both the listener and the pipe.
  thread_ = std::thread([this] { serve(); });
}

SocketServer::~SocketServer() {
  // serve() never reads this byte, so the pipe stays readable for a handler polling stopFd() too.
  // The join waits for a running handler and must come before the descriptors are closed.
  const char byte = 0;
  (void)::write(stopPipe_[1], &byte, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  ::unlink(path_.c_str());
}

void SocketServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // The handler borrows the descriptor; it is closed here on return.
    handler_(fd);
    ::close(fd);
  }
}

std::string SocketServer::readLine(int fd) {
  std::string line;
  char c = 0;
  // Reading single bytes leaves whatever follows the line feed in the socket for the caller.
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

void SocketServer::writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an error return here instead of a SIGPIPE that would end
    // the test process.
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

FakeBridge::FakeBridge(std::string path, Answer answer) : answer_(std::move(answer)) {
  // server_ is declared last and filled last: its thread starts after the other members exist and
  // is joined before they are destroyed.
  server_.emplace(std::move(path), [this](int fd) {
    const std::string line = SocketServer::readLine(fd);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
    // The lock is released by now, so `answer` may itself call requests(). The request is recorded
    // before the reply goes out, so a client holding its reply can count on finding it there.
    SocketServer::writeAll(fd, answer_(line));
  });
}

std::vector<std::string> FakeBridge::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace vesk::test
