// What a person is shown of text from outside (a command, a host name, a path, remote
// output): everything a terminal would hide or act on is written out, so an agent or a
// remote host cannot hide part of what is approved or make a line look like vesk's own.
// Every screen and log view of such text goes through here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::app {

// Printable characters stay; a backslash doubles; line feed, carriage return, tab and escape
// become \n \r \t \e, other control characters \xNN; format characters (bidirectional
// overrides and isolates, zero-width characters, tags), line and paragraph separators and
// C1 controls become <U+XXXX>; bytes that are not UTF-8 become \xNN.
std::string visibleText(std::string_view text);

// As visibleText, for a one-line label: at most `limit` bytes of `text` are shown, and "..."
// marks a cut.
std::string visibleText(std::string_view text, std::size_t limit);

// visibleText(text, limit) between double quotes, a double quote inside written \".
std::string quotedText(std::string_view text, std::size_t limit = 200);

}  // namespace vesk::app
