#include <vesk/protocol/TerminalWord.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Lines whose characters take several bytes and code points each; a column counts
// characters, so byte or code-point indexing lands elsewhere.
const std::string kFamily = "\U0001F469\u200D\U0001F469\u200D\U0001F467";  // one character
const std::string kFlags = "\U0001F1EF\U0001F1F5\U0001F1EB\U0001F1F7";     // two characters
const std::string kCafe = "cafe\u0301";                                    // four characters

TEST(TerminalWord, UnderFindsTheWordAtTheColumn) {
  const struct {
    std::string line;
    std::int64_t col;
    std::optional<std::string> word;
  } rows[] = {
      {"notes.txt*", 0, "notes.txt"},
      {"notes.txt*", 4, "notes.txt"},
      {"notes.txt*", 9, "notes.txt"},
      {"src/", 1, "src"},
      {"a/*@", 0, "a"},
      {"ls -l x/y/z/", 8, "x/y/z"},
      {"cd /usr/bin", 3, "/usr/bin"},
      {"x ///", 2, std::nullopt},
      {"ls  a b", 2, std::nullopt},
      {"a\tb", 1, std::nullopt},
      {"ab", -1, std::nullopt},
      {"ab", 2, std::nullopt},
      {"", 0, std::nullopt},
      {"ab", std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {"ab", std::numeric_limits<std::int64_t>::max(), std::nullopt},
      // Any White_Space separates words; so does a control character.
      {"a\u00a0b", 0, "a"},
      {"a\u3000b", 2, "b"},
      {"a\u2028b", 0, "a"},
      {"a\x1b"
       "b",
       0, "a"},
      {"a\x1b"
       "b",
       1, std::nullopt},
      {"ab\r\n", 2, std::nullopt},
      {"ab\r\n", 3, std::nullopt},  // CR LF is one character, so the line has three
      // Columns are characters.
      {kCafe + " menu", 3, kCafe},
      {kCafe + " menu", 5, "menu"},
      {kFamily + " ok", 0, kFamily},
      {kFamily + " ok", 2, "ok"},
      {kFlags + " x", 1, kFlags},
      {kFlags + " x", 3, "x"},
      {"日本語 ファイル.txt/", 3, std::nullopt},
      {"日本語 ファイル.txt/", 4, "ファイル.txt"},
      {"\u1100\u1161\u11A8 k", 2, "k"},  // conjoining jamo: one syllable
      // A slash carrying a combining mark is not the indicator "/".
      {"a/\u0301", 0, "a/\u0301"},
      // Ill-formed bytes read as one replacement character each.
      {"\xff\xfe x", 2, std::nullopt},
      {"\xff\xfe x", 3, "x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line + " @ " + std::to_string(row.col));
    EXPECT_EQ(TerminalWord::under(row.line, row.col), row.word);
  }
}

TEST(TerminalWord, CandidatesListTheTokenThenWiderWindows) {
  const struct {
    std::string line;
    std::int64_t col;
    std::int64_t maxTokens;
    std::vector<std::string> expected;
  } rows[] = {
      {"a b c", 2, 3, {"b", "a b c", "a b", "b c"}},
      {"a b c", 4, 3, {"c", "a b c", "b c"}},
      {"x  y", 3, 2, {"y", "x  y"}},
      {"My Documents/", 3, 2, {"Documents", "My Documents"}},
      {"My Documents/", 3, 1, {"Documents"}},
      {"My Documents/", 3, 0, {"Documents"}},
      {"My Documents/", 3, -7, {"Documents"}},
      {"a b", 0, std::numeric_limits<std::int64_t>::max(), {"a", "a b"}},
      // A tab ends the span; other white space belongs to a token.
      {"a\tb c", 2, 3, {"b", "b c"}},
      {"a\u00a0b c", 0, 3, {"a\u00a0b", "a\u00a0b c"}},
      // Repeated texts are listed once.
      {"a a a", 2, 2, {"a", "a a"}},
      {"a a a", 2, 3, {"a", "a a a", "a a"}},
      // Indicators go from the end of every text; a token of indicators alone is skipped.
      {"/ b", 0, 2, {"/ b"}},
      {"a b /", 2, 3, {"b", "a b ", "a b", "b "}},
      {"x/ y*@", 0, 2, {"x", "x/ y"}},
      // Nothing at a space, a control character or outside the line.
      {"a b c", 1, 3, {}},
      {"a\x1b"
       "b",
       1,
       3,
       {}},
      {"a b", -1, 3, {}},
      {"a b", 3, 3, {}},
      {"", 0, 3, {}},
      // Columns are characters.
      {"日本 ファイル 名.txt*",
       3,
       3,
       {"ファイル", "日本 ファイル 名.txt", "日本 ファイル", "ファイル 名.txt"}},
      {kFamily + " my file.txt", 2, 2, {"my", kFamily + " my", "my file.txt"}},
      {kCafe + " notes", 5, 2, {"notes", kCafe + " notes"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line + " @ " + std::to_string(row.col) + " max " +
                 std::to_string(row.maxTokens));
    EXPECT_EQ(TerminalWord::candidates(row.line, row.col, row.maxTokens), row.expected);
  }
}

}  // namespace
}  // namespace vesk
