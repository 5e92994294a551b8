// vesk's own line on the terminal while a session is away (reconnecting), drawn over the
// last row so that the remote screen is not disturbed: the cursor, its attributes and origin
// mode saved and put back, the text cut to fit so the terminal never wraps or scrolls. Pure:
// text in, bytes out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app {

// `text` broken into lines of `cols` - 1 characters (the last column stays free, so the
// terminal never wraps or scrolls), at most `maxLines` of them, the last one cut.
std::vector<std::string> statusLines(std::string_view text, int cols, int maxLines);

// The bytes that draw `lines` (printable, already made visible) in reverse video over the
// last rows of a terminal of `rows` rows, and put the cursor back.
std::string drawStatusLines(const std::vector<std::string>& lines, int rows);
// One line: at most `cols` - 1 characters of `text`, over the last row.
std::string drawStatusLine(std::string_view text, int cols, int rows);

// The bytes that blank the last `count` rows again and put the cursor back.
std::string clearStatusLines(int count, int rows);
std::string clearStatusLine(int rows);

// "vesk: reconnecting to TARGET (attempt N), no contact for 1m05s, giving up in 13m55s;
// Enter ~. quits", the target cut ("...") so that the whole fits in `cols` - 1 columns where
// it can. `target` is shown as it is: make it visible first.
std::string reconnectingText(std::string_view target, std::int64_t attempt, double sinceContact,
                             std::optional<double> givingUpIn, int cols);

}  // namespace vesk::app
