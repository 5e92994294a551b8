// The reconnecting line, drawn and taken away.

#include "connect/StatusLine.hpp"

#include "common/Duration.hpp"

#include <algorithm>

namespace vesk::app {

namespace {

// DECSC saves the cursor, its attributes and origin mode, which DECRC puts back; with origin
// mode off the row counts from the top of the screen, not of a scroll region.
constexpr std::string_view save =
    "\x1b"
    "7\x1b[?6l";
constexpr std::string_view restore =
    "\x1b"
    "8";

// Moves to the start of row `n` (from 1), never above the first.
std::string row(int n) { return "\x1b[" + std::to_string(std::max(n, 1)) + ";1H"; }

// Characters, not bytes: a UTF-8 sequence is one character (wide ones are rare here).
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The first `count` characters of `text`.
std::string_view firstCharacters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t shown = 0; end < text.size() && shown < count; ++shown) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

}  // namespace

std::vector<std::string> statusLines(std::string_view text, int cols, int maxLines) {
  const auto width = static_cast<std::size_t>(std::max(cols - 1, 0));
  std::vector<std::string> lines;
  while (static_cast<int>(lines.size()) < std::max(maxLines, 1)) {
    const auto line = firstCharacters(text, width);
    lines.emplace_back(line);
    text.remove_prefix(line.size());
    if (text.empty() || width == 0) break;
  }
  return lines;
}

std::string drawStatusLines(const std::vector<std::string>& lines, int rows) {
  std::string out(save);
  const int count = static_cast<int>(lines.size());
  for (int i = 0; i < count; ++i) {
    out += row(rows - count + 1 + i);
    out += "\x1b[0m\x1b[2K\x1b[7m";
    out += lines[static_cast<std::size_t>(i)];
    out += "\x1b[0m";
  }
  out += restore;
  return out;
}

std::string drawStatusLine(std::string_view text, int cols, int rows) {
  return drawStatusLines(statusLines(text, cols, 1), rows);
}

std::string clearStatusLines(int count, int rows) {
  std::string out(save);
  for (int i = 0; i < count; ++i) {
    out += row(rows - count + 1 + i);
    out += "\x1b[0m\x1b[2K";
  }
  out += restore;
  return out;
}

std::string clearStatusLine(int rows) { return clearStatusLines(1, rows); }

std::string reconnectingText(std::string_view target, std::int64_t attempt, double sinceContact,
                             std::optional<double> givingUpIn, int cols) {
  std::string rest =
      " (attempt " + std::to_string(attempt) + "), no contact for " + shortDuration(sinceContact);
  if (givingUpIn) rest += ", giving up in " + shortDuration(*givingUpIn);
  rest += "; Enter ~. quits";
  const std::string start = "vesk: reconnecting to ";
  // The target gives way first, so how to quit stays in sight.
  const auto room = static_cast<std::size_t>(std::max(cols - 1, 0));
  const auto fixed = start.size() + rest.size();
  std::string shown(target);
  if (fixed + characters(target) > room) {
    constexpr std::string_view cut = "...";
    const auto keep = room > fixed + cut.size() ? room - fixed - cut.size() : 0;
    shown = std::string(firstCharacters(target, keep)) + std::string(cut);
  }
  return start + shown + rest;
}

}  // namespace vesk::app
