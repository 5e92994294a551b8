// The terminal read on a thread of its own, woken through a pipe to stop.

#include "connect/TerminalReader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace vesk::app {

// Polls the input and a wake pipe together, so the destructor can end a wait for input that may
// not come. Each chunk goes to the sink on this thread, and the next read waits until the sink
// returns. End of input or an error calls the end handler; a stop does not.
TerminalReader::TerminalReader(int fd, Sink sink, End end, std::size_t chunk) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this, fd, sink = std::move(sink), end = std::move(end), chunk] {
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(chunk, 1));
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        end();
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const auto n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        end();
        return;
      }
      sink(Bytes(buffer.begin(), buffer.begin() + n));
    }
  });
}

TerminalReader::~TerminalReader() {
  if (thread_.joinable()) {
    const char one = 1;
    [[maybe_unused]] const auto n = ::write(wake_[1], &one, 1);
    // Waits for a sink still running, so whoever owns a blocking sink must release it first. The
    // pipe is closed only after this.
    thread_.join();
  }
  for (const int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace vesk::app
