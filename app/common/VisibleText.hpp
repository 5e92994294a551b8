#pragma once

// Text as a person must see it before approving it: what a terminal would hide or act on is
// written out, so an agent cannot hide part of a command.

#include <string>
#include <string_view>

namespace vesk::app {

// Printable characters stay; a backslash doubles; line feed, carriage return, tab and escape
// become \n \r \t \e, other control characters \xNN; format characters (bidirectional
// overrides and isolates, zero-width characters, tags), line and paragraph separators and
// C1 controls become <U+XXXX>; bytes that are not UTF-8 become \xNN.
std::string visibleText(std::string_view text);

}  // namespace vesk::app
