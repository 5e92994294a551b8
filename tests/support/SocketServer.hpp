#pragma once

// A Unix-domain stream server on a background thread, for tests of the socket client and the
// gateway: each accepted connection is passed to the test's handler, one after another.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

class SocketServer {
 public:
  using Handler = std::function<void(int fd)>;

  SocketServer(std::string path, Handler handler);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  const std::string& path() const { return path_; }
  int connections() const { return connections_.load(); }
  // Readable once the server is being destroyed: a handler that holds a conversation open
  // polls it beside the connection.
  int stopFd() const { return stopPipe_[0]; }

  // Reads up to and including the first line feed (or to end of stream).
  static std::string readLine(int fd);
  static void writeAll(int fd, std::string_view bytes);

 private:
  void serve();

  std::string path_;
  Handler handler_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A bridge stand-in: records every request line and answers each with `answer(line)`;
// an empty answer closes the connection without a reply.
class FakeBridge {
 public:
  using Answer = std::function<std::string(const std::string& requestLine)>;
  FakeBridge(std::string path, Answer answer);

  std::vector<std::string> requests() const;
  const std::string& path() const { return server_->path(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  Answer answer_;
  std::optional<SocketServer> server_;
};

}  // namespace vesk::test
