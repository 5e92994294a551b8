#pragma once

// Working-directory reports: the OSC 7 payload "7;file://<host><path>" that a shell with
// terminal integration sends after each change of directory.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::OSC7 {

struct CWD {
  std::string host;  // as written in the URL, possibly empty; not decoded
  std::string path;  // percent-decoded, valid UTF-8, begins with "/", holds no NUL
  bool operator==(const CWD&) const = default;
};

// The report carried by an OSC payload (the text between ESC ] and the terminator).
// Absent unless the payload begins with "7;file://" (case-sensitive) followed by a host and
// an absolute path. The path is percent-decoded ("%" and two hex digits; "+" stays "+") and
// absent when a "%" lacks its two digits, the result is not valid UTF-8, or it holds a NUL
// byte. Everything after the host, "?" and "#" included, belongs to the path.
std::optional<CWD> parse(std::string_view payload);

}  // namespace vesk::OSC7
