#pragma once

// Text picked out of one line of terminal output at a clicked column: the word under the
// pointer, and candidate file names that may span several space-separated words.
//
// Columns count user-perceived characters (extended grapheme clusters, UAX #29) from 0,
// not bytes or code points. Results are slices of the line with the type indicators that
// classified listings append ("/", "*", "@", "=", "|", ">") removed from their end.
// Text that is not valid UTF-8 is read with each ill-formed sequence as U+FFFD.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::TerminalWord {

// The longest run of word characters around `col` (word character: its first code point
// is neither Unicode White_Space nor below U+0020), indicators trimmed. Absent when `col`
// is outside the line, the character there is not a word character, or nothing remains
// after trimming.
std::optional<std::string> under(std::string_view line, std::int64_t col);

// The token at `col` (a run of characters other than the space U+0020, inside the
// control-free span around `col`), then every window of 2 to min(token count, maxTokens)
// adjacent tokens that contains it, larger windows first and left to right, each as the
// line's own text between the window's ends. Indicators trimmed; no empty or repeated
// text. Empty when `col` is outside the line or holds a control character or a space.
std::vector<std::string> candidates(std::string_view line, std::int64_t col,
                                    std::int64_t maxTokens);

}  // namespace vesk::TerminalWord
