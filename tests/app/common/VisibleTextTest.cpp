#include "common/VisibleText.hpp"

#include <gtest/gtest.h>

namespace vesk::app {
namespace {

TEST(VisibleText, NothingAnAgentSendsCanHideFromThePersonApproving) {
  struct Row {
    std::string_view text;
    std::string_view shown;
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
  };
  for (const auto& row : rows) {
    EXPECT_EQ(visibleText(row.text), row.shown) << row.shown;
  }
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
