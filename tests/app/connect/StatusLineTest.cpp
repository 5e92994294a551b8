// The reconnecting line: drawn over the last row without moving anything, cut to fit, taken
// away again.

#include "connect/StatusLine.hpp"

#include <gtest/gtest.h>

namespace vesk::app {
namespace {

TEST(StatusLineTest, DrawnOverTheLastRowAndPutBack) {
  // Saved with origin mode off, the last row cleared and written in reverse video, restored.
  EXPECT_EQ(drawStatusLine("hello", 80, 24),
            "\x1b"
            "7\x1b[?6l\x1b[24;1H\x1b[0m\x1b[2K\x1b[7mhello\x1b[0m\x1b"
            "8");
  EXPECT_EQ(clearStatusLine(30),
            "\x1b"
            "7\x1b[?6l\x1b[30;1H\x1b[0m\x1b[2K\x1b"
            "8");
  // Never into the last column (a terminal would wrap or scroll), never through a character.
  struct Row {
    const char* text;
    int cols;
    const char* shown;
  };
  const Row rows[] = {
      {"abcdef", 5, "abcd"},
      {"abc", 5, "abc"},
      {"abcd", 5, "abcd"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9"},
      {"a\xe2\x80\xa6z", 3, "a\xe2\x80\xa6"},
      {"abc", 1, ""},
      {"abc", 0, ""},
  };
  for (const auto& row : rows) {
    const auto drawn = drawStatusLine(row.text, row.cols, 10);
    const auto start = drawn.find("\x1b[7m") + 4;
    EXPECT_EQ(drawn.substr(start, drawn.find("\x1b[0m", start) - start), row.shown)
        << row.text << " in " << row.cols;
  }
}

// A longer notice takes several rows at the bottom, each short of the last column.
TEST(StatusLineTest, ALongNoticeTakesTheLastRows) {
  EXPECT_EQ(statusLines("abcdefghij", 5, 9), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  EXPECT_EQ(statusLines("abcdefghij", 5, 2), (std::vector<std::string>{"abcd", "efgh"}));
  EXPECT_EQ(statusLines("", 5, 2), std::vector<std::string>{""});
  EXPECT_EQ(drawStatusLines({"ab", "cd"}, 24),
            "\x1b"
            "7\x1b[?6l\x1b[23;1H\x1b[0m\x1b[2K\x1b[7mab\x1b[0m"
            "\x1b[24;1H\x1b[0m\x1b[2K\x1b[7mcd\x1b[0m\x1b"
            "8");
  EXPECT_EQ(clearStatusLines(2, 24),
            "\x1b"
            "7\x1b[?6l\x1b[23;1H\x1b[0m\x1b[2K\x1b[24;1H\x1b[0m\x1b[2K\x1b"
            "8");
}

TEST(StatusLineTest, SaysWhatIsHappeningAndHowToQuit) {
  EXPECT_EQ(reconnectingText("me@box:22", 3, 65, 835, 200),
            "vesk: reconnecting to me@box:22 (attempt 3), no contact for 1m05s, giving up in "
            "13m55s; Enter ~. quits");
  EXPECT_EQ(reconnectingText("me@box:22", 1, 2, std::nullopt, 200),
            "vesk: reconnecting to me@box:22 (attempt 1), no contact for 2s; Enter ~. quits");
  // Narrow: the target gives way, and how to quit stays.
  EXPECT_EQ(reconnectingText("me@a-very-long-host-name.example:22", 1, 2, std::nullopt, 80),
            "vesk: reconnecting to me@a-ve... (attempt 1), no contact for 2s; Enter ~. quits");
  EXPECT_EQ(reconnectingText("me@a-very-long-host-name.example:22", 1, 2, std::nullopt, 80).size(),
            79u);
}

}  // namespace
}  // namespace vesk::app
