// What a person is shown of text from outside (a command, a host name, a path, remote
// output): everything a terminal would hide, act on or leave blank is written out, and a
// command is shown in a frame whose gutter mark it cannot produce, so an agent or a remote
// host cannot hide part of what is approved or make a line look like vesk's own.
// Every screen and log view of such text goes through here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app {

// Printable characters stay; a backslash doubles; line feed, carriage return, tab and escape
// become \n \r \t \e, other control characters \xNN; a run of more than kBlankRun blanks
// becomes "<N blanks>"; characters that are invisible, blank-looking or formatting become
// <U+XXXX>: C1 controls, format characters (bidirectional overrides and isolates,
// zero-width characters, tags), every Default_Ignorable_Code_Point (U+034F, the Hangul
// fillers U+115F, U+1160, U+3164, U+FFA0, variation selectors ...), every White_Space
// character but the plain blank (U+00A0, U+2000..U+200A, U+2028, U+3000 ...), the braille
// blank U+2800, unassigned and private-use code points, and the gutter mark U+2503; bytes
// that are not UTF-8 become \xNN.
std::string visibleText(std::string_view text);

// As visibleText, for a one-line label: at most `limit` bytes of `text` are shown, and "..."
// marks a cut.
std::string visibleText(std::string_view text, std::size_t limit);

// visibleText(text, limit) between double quotes, a double quote inside written \".
std::string quotedText(std::string_view text, std::size_t limit = 200);

// Blanks in a row beyond which visibleText counts them instead.
inline constexpr std::size_t kBlankRun = 4;

// What begins every row of a framed text (U+2503 and a blank). visibleText writes U+2503 out,
// so no outside text can put it anywhere on the screen.
inline constexpr std::string_view kGutter = "\u2503 ";
// Counted as columnsAtMost counts it: U+2503 is narrow in most terminals, wide in CJK ones.
inline constexpr std::size_t kGutterColumns = 3;

// The most columns a terminal gives `shown` (text visibleText made, or vesk's own): one per
// ASCII character, two per other character (wide characters take two, combining ones none),
// so rows laid out by it are never wider than the terminal makes them.
std::size_t columnsAtMost(std::string_view shown);

// `text` as visibleText shows it, in rows of at most `width` columns (at least 12), each
// beginning with kGutter. A row ends where the text's own line ends (after its "\n") or
// where it is full; escapes are not split between rows unless a row cannot hold one.
std::vector<std::string> framedRows(std::string_view text, std::size_t width);

// The first framed row of `text` in `width` columns, its gutter included, ending in "..."
// when more of the text did not fit.
std::string framedLabel(std::string_view text, std::size_t width);

}  // namespace vesk::app
