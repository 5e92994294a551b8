// What the person types into `vesk connect`, before it goes to the remote shell: the
// OpenSSH-style escapes at the start of a line (`~.` ends the session, `~~` sends one
// tilde, `~?` lists the escapes) and the focus reports the local terminal sends once focus
// reporting is on (ESC [ I, ESC [ O). Pure: bytes in, what to do out.
#pragma once

#include <vesk/protocol/Bytes.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vesk::app {

class ConnectInput {
 public:
  static constexpr std::uint8_t escapeChar = '~';
  // Shown for `~?`; lines end in CR LF, since the terminal is in raw mode.
  static constexpr std::string_view helpText =
      "\r\nSupported escape sequences:\r\n"
      " ~.   - terminate the session\r\n"
      " ~?   - this message\r\n"
      " ~~   - send the escape character by typing it twice\r\n"
      "(Note that escapes are only recognized immediately after newline.)\r\n";

  struct Result {
    Bytes send;                 // for the remote shell, in order
    bool quit = false;          // `~.`: bytes after it are dropped
    bool help = false;          // `~?` was typed
    std::optional<bool> focus;  // the last focus report in the chunk: true = focus in
  };

  // `forwardFocus`: whether focus reports also go to the remote side (a remote program
  // asked for them); they are always reported in `focus`. A focus report is recognised only
  // whole within one chunk, since a terminal writes it at once and a lone ESC (the Escape
  // key) must not wait for more.
  Result feed(std::span<const std::uint8_t> bytes, bool forwardFocus = false);

  // Whether the next byte is at the start of a line.
  bool atLineStart() const { return lineStart_; }

 private:
  bool lineStart_ = true;
  bool escapePending_ = false;
};

}  // namespace vesk::app
