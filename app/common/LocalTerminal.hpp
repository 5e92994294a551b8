#pragma once

// The local terminal, borrowed by `vesk connect` and always given back: raw mode, focus
// reporting and the window title saved on the terminal's title stack, all restored on every
// way out (restore(), the guard's destructor, exit(), and the fatal signals SIGSEGV, SIGBUS,
// SIGFPE, SIGILL and SIGABRT, whose earlier handlers run afterwards). One at a time per
// process.

#include <optional>
#include <string>
#include <string_view>
#include <termios.h>

namespace vesk::app {

class LocalTerminal {
 public:
  // Takes over the terminal on `fd` (stdin's, usually; the sequences go to `outFd`): raw
  // mode as OpenSSH sets it (no output processing either, so remote output reaches the
  // terminal byte for byte). Fails with a one-line reason when `fd` is not a terminal. The
  // object is the guard: its destruction gives the terminal back.
  std::optional<std::string> begin(int fd, int outFd);

  LocalTerminal() = default;
  LocalTerminal(const LocalTerminal&) = delete;
  LocalTerminal& operator=(const LocalTerminal&) = delete;
  ~LocalTerminal() { restore(); }

  // Gives the terminal back as it was; idempotent and async-signal-safe.
  static void restore() noexcept;

  // Columns and rows of the terminal (80x24 when it will not say).
  static std::pair<int, int> size(int fd);

  // Writes all of `bytes` to `fd`, retrying after interruptions; false when it cannot.
  static bool writeAll(int fd, std::string_view bytes) noexcept;

  // The sequences that switch on focus reporting and push the title, and undo them.
  static constexpr std::string_view enterSequence = "\x1b[22;0t\x1b[?1004h";
  static constexpr std::string_view leaveSequence = "\x1b[?1004l\x1b[23;0t";
};

}  // namespace vesk::app
