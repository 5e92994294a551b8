#include "common/VisibleText.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vesk::app {
namespace {

TEST(VisibleText, NothingAnAgentSendsCanHideFromThePersonApproving) {
  struct Row {
    std::string text;
    std::string shown;
  };
  const Row rows[] = {
      {"ls -la /tmp", "ls -la /tmp"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},  // printable stays
      {"echo ok\rrm -rf ~", "echo ok\\rrm -rf ~"},               // carriage return overwrites
      {"a\nb\tc", "a\\nb\\tc"},
      {"ls\x1b[2K\x1b[1Gtrue", "ls\\e[2K\\e[1Gtrue"},  // erase line, column 1
      {"x\x07\x08\x7f", "x\\x07\\x08\\x7f"},
      {"echo \xE2\x80\xAE"
       "fdp.exe",
       "echo <U+202E>fdp.exe"},  // right-to-left override
      {"a\xE2\x81\xA6"
       "b\xE2\x81\xA9",
       "a<U+2066>b<U+2069>"},            // isolates
      {"r\xE2\x80\x8Bm", "r<U+200B>m"},  // zero width space
      {"\xC2\x9B"
       "31m",
       "<U+009B>31m"},                    // C1 CSI
      {"\xF3\xA0\x80\x81", "<U+E0001>"},  // tag
      {"a\xFF"
       "b\xC3",
       "a\\xffb\\xc3"},              // not UTF-8
      {"back\\x1b", "back\\\\x1b"},  // a typed escape differs from a real one
      // Blank-looking and invisible: each class written out.
      {"a\xE3\x85\xA4"
       "b",
       "a<U+3164>b"},                                                        // Hangul filler
      {"\xE1\x85\x9F\xE1\x85\xA0\xEF\xBE\xA0", "<U+115F><U+1160><U+FFA0>"},  // more fillers
      {"a\xE2\xA0\x80"
       "b",
       "a<U+2800>b"},                // braille blank
      {"r\xCD\x8Fm", "r<U+034F>m"},  // combining grapheme joiner
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       "a<U+00A0>b<U+3000>c"},  // no-break and ideographic spaces
      {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "<U+2000><U+200A><U+202F><U+205F>"},
      {"x\xEF\xB8\x8F\xE1\xA0\x8E", "x<U+FE0F><U+180E>"},  // variation selector, Mongolian
      {"a\xE2\x80\xA8"
       "b\xC2\x85",
       "a<U+2028>b<U+0085>"},                          // line separator, NEL
      {"\x0b\x0c", "\\x0b\\x0c"},                      // vertical tab, form feed
      {"fake \xE2\x94\x83 row", "fake <U+2503> row"},  // the gutter mark itself
      // Blanks beyond a few are counted, so they cannot pad text to a row's end.
      {"a    b", "a    b"},
      {"a     b", "a<5 blanks>b"},
      {std::string("touch x") + std::string(300, ' ') + "host: prod",
       "touch x<300 blanks>host: prod"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(visibleText(row.text), row.shown) << row.shown;
  }
}

// A framed command: every row begins with the gutter and fits the width, whatever the text
// (wide characters, escapes, padding, line breaks); together the rows are the visible text.
TEST(VisibleText, FramedRowsKeepTheGutterAndTheWidth) {
  std::mt19937 random(22);
  const std::string_view pieces[] = {"a",
                                     " ",
                                     "   ",
                                     "\n",
                                     "\r",
                                     "\x1b[2J",
                                     "\xE4\xB8\xAD",
                                     "\xF0\x9F\x98\x80",
                                     "\xCC\x81",
                                     "\xE2\x80\xAE",
                                     "\xE2\x94\x83",
                                     "\xFF",
                                     "host: prod",
                                     "\t",
                                     std::string_view("\0", 1)};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const std::size_t length = random() % 60;
    for (std::size_t i = 0; i < length; ++i) text += pieces[random() % std::size(pieces)];
    if (round % 7 == 0) text += std::string(random() % 500, ' ');
    const std::size_t width = 1 + random() % 100;
    const auto rows = framedRows(text, width);
    ASSERT_FALSE(rows.empty());
    std::string joined;
    for (const auto& row : rows) {
      ASSERT_TRUE(row.starts_with(kGutter)) << row;
      EXPECT_LE(columnsAtMost(row), std::max<std::size_t>(width, 12)) << row;
      joined += row.substr(kGutter.size());
    }
    EXPECT_EQ(joined, visibleText(text));
  }
  // The command's own line breaks end rows; a full row breaks without one.
  EXPECT_EQ(framedRows("ls\necho 12345678901234", 14),
            (std::vector<std::string>{"\u2503 ls\\n", "\u2503 echo 123456", "\u2503 78901234"}));
  EXPECT_EQ(framedLabel("abcdefghijklmnopqrstuvwxyz", 20), "\u2503 abcdefghijklmn...");
  EXPECT_EQ(framedLabel("short", 20), "\u2503 short");
  EXPECT_EQ(columnsAtMost("ab\xE4\xB8\xAD\xCC\x81"), 6u);
}

TEST(VisibleText, LabelsAreCutAndQuotedWithoutLosingTheRule) {
  EXPECT_EQ(visibleText("a\x1b]0;x\x07\xc2\x9b"
                        "b\xff\xc3\xa9",
                        100),
            "a\\e]0;x\\x07<U+009B>b\\xff\xc3\xa9");
  // The cut counts the bytes shown of the text and never splits a character.
  EXPECT_EQ(visibleText("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(visibleText("abcdef", 3), "abc...");
  EXPECT_EQ(visibleText("abc", 3), "abc");
  EXPECT_EQ(quotedText("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(quotedText(std::string(300, 'x')).size(), 200u + 2 + 3);
}

}  // namespace
}  // namespace vesk::app
