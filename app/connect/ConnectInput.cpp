// The person's keys in a `vesk connect` session: escapes and focus reports.

#include "connect/ConnectInput.hpp"

namespace vesk::app {

ConnectInput::Result ConnectInput::feed(std::span<const std::uint8_t> bytes, bool forwardFocus) {
  Result out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t c = bytes[i];
    if (c == 0x1b && i + 2 < bytes.size() && bytes[i + 1] == '[' &&
        (bytes[i + 2] == 'I' || bytes[i + 2] == 'O')) {
      out.focus = bytes[i + 2] == 'I';
      if (forwardFocus)
        out.send.insert(out.send.end(), bytes.begin() + std::ptrdiff_t(i),
                        bytes.begin() + std::ptrdiff_t(i + 3));
      i += 2;
      continue;
    }
    if (escapePending_) {
      escapePending_ = false;
      if (c == '.') {
        out.quit = true;
        return out;
      }
      if (c == '?') {
        out.help = true;
        lineStart_ = true;
        continue;
      }
      if (c == escapeChar) {
        out.send.push_back(c);
        lineStart_ = false;
        continue;
      }
      // Not an escape after all: the tilde goes out with the byte after it, as OpenSSH does.
      out.send.push_back(escapeChar);
    } else if (lineStart_ && c == escapeChar) {
      escapePending_ = true;
      continue;
    }
    out.send.push_back(c);
    lineStart_ = c == '\r' || c == '\n';
  }
  return out;
}

}  // namespace vesk::app
