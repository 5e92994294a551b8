#pragma once

// URLs in plain terminal text, and what a click on any link may do.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::URLDetector {

// UTF-8 byte offsets into the searched text: start inclusive, end exclusive.
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Range&) const = default;
};

struct Match {
  std::string url;  // the bytes of `range`, exactly as written in the text
  Range range;
  bool operator==(const Match&) const = default;
};

// The ICU regular expression the detector runs: one of seven schemes (any letter case) at a
// word boundary, "://", then one or more characters that are not white space, controls,
// or any of < > " ' ` ) ] }.
inline constexpr std::string_view kPattern =
    R"re((?i)\b(?:https?|ftp|ssh|sftp|file|mailto)://[^\s\x00-\x1F\x7F<>"'`)\]}]+)re";

// Every non-overlapping match of kPattern, left to right, each with trailing ". , ; : ! ?"
// removed. Safe to call from several threads at once; the pattern is compiled once, on
// first use. Text that is not valid UTF-8 is searched with each ill-formed sequence read
// as U+FFFD; ranges still index the original bytes.
std::vector<Match> matches(std::string_view text);

}  // namespace vesk::URLDetector

namespace vesk::LinkSafety {

struct Open {
  bool operator==(const Open&) const = default;
};
struct Confirm {
  std::string reason;
  bool operator==(const Confirm&) const = default;
};
struct Reject {
  std::string reason;
  bool operator==(const Reject&) const = default;
};

// open: follow the link at once; confirm: ask the user first, showing the reason; reject:
// do not follow it.
using Decision = std::variant<Open, Confirm, Reject>;

// The text before the first "://", or else before the first ":", in the letter case of the
// input; absent when there is neither or it would be empty.
std::optional<std::string> scheme(std::string_view url);

// Open for http and https in any letter case; Confirm "Opens a <scheme>: link" (scheme fully
// lower-cased) for every other scheme; Reject "No URL scheme" when there is none.
Decision decision(std::string_view url);

}  // namespace vesk::LinkSafety
