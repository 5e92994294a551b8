// The local terminal, borrowed and always given back: its modes (and for `vesk connect` the
// window title saved on the terminal's title stack, and whatever modes the remote programs
// switched: the alternate screen, cursor keys, keypad, mouse, bracketed paste, focus
// reporting, a hidden cursor) are restored on every way out (restore(), the guard's
// destructor, exit(), and the fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT,
// whose earlier handlers run afterwards). One at a time per process.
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
    // reaches the terminal byte for byte), with focus reporting and the title saved; the
    // remote side's modes are reset on the way out.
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

  // Whether the terminal shows the alternate screen now (a remote program switched to it):
  // restore() then switches back first, which also puts the cursor back where it was on the
  // main screen. Async-signal-safe.
  static void noteAlternateScreen(bool on) noexcept;

  // The sequences that switch on focus reporting and push the title, and undo them.
  static constexpr std::string_view enterSequence = "\x1b[22;0t\x1b[?1004h";
  static constexpr std::string_view leaveAlternateScreen = "\x1b[?1049l";
  // Every mode a remote program may have left switched, back at its default: cursor keys
  // (DECCKM) and keypad (DECKPNM) normal, mouse reports (X10, normal, button, any, and the
  // UTF-8, SGR and urxvt encodings) and bracketed paste off, autowrap on, the scroll region
  // the whole screen (set between a cursor save and restore, since setting it homes the
  // cursor), plain character attributes, the cursor shown; then focus reporting off and
  // the title pushed at the start popped.
  static constexpr std::string_view leaveSequence =
      "\x1b[?1l\x1b>"
      "\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l"
      "\x1b[?2004l\x1b[?7h\x1b"
      "7\x1b[r\x1b"
      "8\x1b[0m\x1b[?25h"
      "\x1b[?1004l\x1b[23;0t";
  // The remote side's modes alone, focus reporting and the title left as they are: for a
  // session that carries on with a new remote shell.
  static constexpr std::string_view resetModes = leaveSequence.substr(
      0, leaveSequence.size() - std::string_view("\x1b[?1004l\x1b[23;0t").size());
};

}  // namespace vesk::app
