#pragma once

// A TCP relay on 127.0.0.1 for fault injection: every connection accepted on its port is
// joined to a fresh connection to the target port, and cutAll() breaks them all at once,
// as a lost network path would (the client sees a reset). It keeps listening, so a client
// can reconnect through it; refuse(true) makes it drop new connections on arrival;
// freeze(true) makes it stop moving bytes with every socket left open (a frozen path); and
// a delay holds every byte back, in each direction, as a long path would.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace vesk::test {

class TCPRelay {
 public:
  // Listens on a free loopback port and forwards to 127.0.0.1:targetPort, each byte after
  // `oneWayDelay` (so a round trip takes twice that longer).
  explicit TCPRelay(int targetPort,
                    std::chrono::milliseconds oneWayDelay = std::chrono::milliseconds(0));
  ~TCPRelay();
  TCPRelay(const TCPRelay&) = delete;
  TCPRelay& operator=(const TCPRelay&) = delete;

  int port() const { return port_; }
  // Forwards what each side has already sent, then resets the client side and closes the
  // server side of every open connection; returns once done.
  void cutAll();
  // While set, new connections are closed as soon as they are accepted.
  void refuse(bool on) { refusing_ = on; }
  // While set, no byte moves either way and every connection stays open.
  void freeze(bool on);
  // Connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  void run();
  void command(char c);

  int listenFd_ = -1;
  int port_ = 0;
  int targetPort_ = 0;
  std::chrono::milliseconds delay_{0};
  std::atomic<bool> frozen_{false};
  int wake_[2] = {-1, -1};
  std::atomic<bool> refusing_{false};
  std::atomic<int> accepted_{0};
  std::mutex commandMutex_;
  std::atomic<int> cutsDone_{0};
  std::thread thread_;
};

}  // namespace vesk::test
