// The person's terminal at vesk serve.

#include "serve/ServeTerminal.hpp"

#include "common/Files.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <unistd.h>

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly when optimising with
// the sanitizers and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vesk::app {

ServeTerminal::ServeTerminal(bool keys) {
  if (keys) keys_ = !borrowed_.begin(STDIN_FILENO, STDOUT_FILENO, LocalTerminal::Mode::keys);
}

void ServeTerminal::restore() {
  LocalTerminal::restore();
  keys_ = false;
}

bool ServeTerminal::write(std::string_view text) {
  return writeAll(STDOUT_FILENO, text).has_value();
}

asio::awaitable<void> ServeTerminal::readKeys(asio::io_context& io,
                                              std::function<void(char, Clock::time_point)> onKey,
                                              std::function<void()> onGone) {
  input_.emplace(io, ::dup(STDIN_FILENO));
  std::array<char, 64> buffer{};
  for (;;) {
    std::error_code error;
    const std::size_t n = co_await input_->async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (stopped_) co_return;
    if (error) {
      // End of input or an error: nobody can answer any more.
      onGone();
      co_return;
    }
    const auto at = Clock::now();
    for (std::size_t i = 0; i < n; ++i) onKey(buffer[i], at);
  }
}

void ServeTerminal::stopReading() {
  stopped_ = true;
  if (input_) {
    std::error_code ignored;
    input_->cancel(ignored);
    input_->close(ignored);
  }
}

}  // namespace vesk::app
