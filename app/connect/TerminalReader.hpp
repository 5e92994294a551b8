// The person's keys, read from the terminal on a thread of its own, so that the terminal's
// file description never becomes non-blocking (it is shared with the shell that started us,
// and with our output).
#pragma once

#include <vesk/protocol/Bytes.hpp>

#include <cstddef>
#include <functional>
#include <thread>

namespace vesk::app {

class TerminalReader {
 public:
  using Sink = std::function<void(Bytes)>;
  using End = std::function<void()>;

  // Reads `fd` until it ends or fails (then `end` is called once) or the reader is destroyed,
  // up to `chunk` bytes at a time. `sink` and `end` run on the reader's thread.
  TerminalReader(int fd, Sink sink, End end, std::size_t chunk = 4096);
  // Stops and joins the thread.
  ~TerminalReader();
  TerminalReader(const TerminalReader&) = delete;
  TerminalReader& operator=(const TerminalReader&) = delete;

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vesk::app
