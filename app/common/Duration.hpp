// Durations as a person writes and reads them on the command line and on screen: "90",
// "90s", "15m", "2h", "1h30m" in, "45s", "1m35s", "2h03m" out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::app {

// A number of seconds, or numbers each followed by s, m, h or d, summed ("1h30m"); a bare
// number only alone ("1h30" is refused as ambiguous). Nothing when malformed or beyond
// 100 million seconds.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

// `seconds` rounded to whole seconds: "45s", "1m35s", "2h03m" (below a minute, below an
// hour, beyond).
std::string shortDuration(double seconds);

}  // namespace vesk::app
