// The local terminal, borrowed and always given back: its modes (and for `vesk connect`
// focus reporting and the window title saved on the terminal's title stack) are restored on
// every way out (restore(), the guard's destructor, exit(), and the fatal signals SIGSEGV,
// SIGBUS, SIGFPE, SIGILL and SIGABRT, whose earlier handlers run afterwards). One at a time
// per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <termios.h>

namespace vesk::app {

class LocalTerminal {
 public:
  enum class Mode {
    // As OpenSSH sets it for a session (no output processing either, so remote output
    // reaches the terminal byte for byte), with focus reporting and the title saved.
    raw,
    // Single keys without echo, for answering questions; signals and output as they were.
    keys,
  };

  // Takes over the terminal on `fd` (stdin's, usually; the sequences go to `outFd`). Fails
  // with a one-line reason when `fd` is not a terminal. The object is the guard: its
  // destruction gives the terminal back, file status flags (O_NONBLOCK) included.
  std::optional<std::string> begin(int fd, int outFd, Mode mode = Mode::raw);

  LocalTerminal() = default;
  LocalTerminal(const LocalTerminal&) = delete;
  LocalTerminal& operator=(const LocalTerminal&) = delete;
  ~LocalTerminal() { restore(); }

  // Gives the terminal back as it was; idempotent and async-signal-safe.
  static void restore() noexcept;

  // Columns and rows of the terminal (80x24 when it will not say).
  static std::pair<int, int> size(int fd);

  // The sequences that switch on focus reporting and push the title, and undo them.
  static constexpr std::string_view enterSequence = "\x1b[22;0t\x1b[?1004h";
  static constexpr std::string_view leaveSequence = "\x1b[?1004l\x1b[23;0t";
};

}  // namespace vesk::app
