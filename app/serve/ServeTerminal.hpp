// The terminal of `vesk serve`: lines out on standard output, single keys in from standard
// input (signals still work), given back as it was on every way out.
#pragma once

#include "common/LocalTerminal.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace vesk::app {

class ServeTerminal {
 public:
  using Clock = std::chrono::steady_clock;

  // With `keys`, borrows standard input for single keys when it is a terminal.
  explicit ServeTerminal(bool keys);

  // Whether keys can be read (a terminal was borrowed and not given back).
  bool keys() const { return keys_; }

  // Gives the terminal back as it was.
  void restore();

  // Writes `text` as it is; false once the terminal is gone (the write failed).
  bool write(std::string_view text);

  // Reads keys until stopReading(), passing each with its arrival time to `onKey`; when the
  // input ends or fails, calls `onGone` and returns. The terminal must outlive it.
  asio::awaitable<void> readKeys(asio::io_context& io,
                                 std::function<void(char, Clock::time_point)> onKey,
                                 std::function<void()> onGone);
  void stopReading();

 private:
  LocalTerminal borrowed_;
  bool keys_ = false;
  bool stopped_ = false;
  std::optional<asio::posix::stream_descriptor> input_;
};

}  // namespace vesk::app
