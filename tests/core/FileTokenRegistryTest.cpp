/*
 * Drives a registry the way an output stream would and checks which tokens come out. An open
 * payload starts a pending marker, extend reports each written column, and a close payload turns
 * the marker into a finished token or drops it. Finished tokens are then read through allTokens
 * and hitTest, moved by scroll and forgotten by clear. A token covers one row and a half-open
 * column range, so its end column is one past the last cell.
 */
#include <vesk/core/FileTokenRegistry.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vesk {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of the
// token type and not in the unnamed one below.
void PrintTo(const FileDragToken& token, std::ostream* out) {
  *out << "{" << token.path << " " << FileToken::toString(token.kind) << " row " << token.row
       << " cols " << token.colStart << ".." << token.colEnd << "}";
}

namespace {

using Limits = std::numeric_limits<std::int64_t>;
using FileToken::Kind;

const std::string kClose(FileToken::closePayload);

// Marks `path` at (row, col) with `cells` written after the open marker.
void mark(FileTokenRegistry& registry, const std::string& path, std::int64_t row, std::int64_t col,
          std::int64_t cells, Kind kind = Kind::file) {
  ASSERT_TRUE(registry.consume(FileToken::openPayload(path, kind), row, col));
  // The close comes at the column after the last written cell: 8 cells from column 10 extend 10 to
  // 17 and close at 18.
  for (std::int64_t c = col; c < col + cells; ++c) registry.extend(c);
  ASSERT_TRUE(registry.consume(kClose, row, col + cells));
}

TEST(FileTokenRegistry, MarkedCellsBecomeAToken) {
  FileTokenRegistry registry;
  mark(registry, "/srv/www", 3, 10, 8, Kind::dir);
  const FileDragToken expected{"/srv/www", Kind::dir, 3, 10, 18};
  EXPECT_EQ(registry.allTokens(), std::vector{expected});
  struct Row {
    std::int64_t row, col;
    bool hit;
  };
  static const Row cells[] = {{3, 10, true}, {3, 17, true},  {3, 18, false},
                              {3, 9, false}, {2, 12, false}, {4, 12, false}};
  for (const auto& cell : cells) {
    SCOPED_TRACE(std::to_string(cell.row) + "," + std::to_string(cell.col));
    EXPECT_EQ(registry.hitTest(cell.row, cell.col),
              cell.hit ? std::optional(expected) : std::nullopt);
  }
}

TEST(FileTokenRegistry, EndColumnAndEmptySpans) {
  struct Row {
    const char* label;
    std::int64_t openCol;
    std::vector<std::int64_t> written;
    std::int64_t closeCol;
    std::optional<std::int64_t> end;  // absent: no token
  };
  // The end is the larger of the close column and one past the rightmost written cell: cells 4, 5,
  // 6 with a close at 0 end at 7, and cell 4 with a close at 9 ends at 9. An end that is not right
  // of the open column gives no token, as with cells 1 and 2 before column 4, where the end would
  // be 3.
  static const Row rows[] = {
      {"open and close at one column", 4, {}, 4, std::nullopt},
      {"close further right than the cells written", 4, {4}, 9, 9},
      {"close left of the cells written (wrapped cursor)", 4, {4, 5, 6}, 0, 7},
      {"close left of the open column", 4, {}, 1, std::nullopt},
      {"cells written left of the open column only", 4, {1, 2}, 2, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    FileTokenRegistry registry;
    ASSERT_TRUE(registry.consume(FileToken::openPayload("/f", Kind::file), 0, row.openCol));
    for (const auto col : row.written) registry.extend(col);
    ASSERT_TRUE(registry.consume(kClose, 0, row.closeCol));
    if (row.end) {
      const FileDragToken expected{"/f", Kind::file, 0, row.openCol, *row.end};
      EXPECT_EQ(registry.allTokens(), std::vector{expected});
    } else {
      EXPECT_TRUE(registry.allTokens().empty());
    }
  }
}

TEST(FileTokenRegistry, MarkerSequences) {
  FileTokenRegistry registry;
  // A close with nothing open is still a file marker, and makes nothing.
  EXPECT_TRUE(registry.consume(kClose, 0, 5));
  EXPECT_TRUE(registry.allTokens().empty());

  // A second open replaces the first; only the second becomes a token.
  ASSERT_TRUE(registry.consume(FileToken::openPayload("/first", Kind::file), 1, 0));
  registry.extend(0);
  ASSERT_TRUE(registry.consume(FileToken::openPayload("/second", Kind::symlink), 1, 2));
  // Unrelated payloads answer false and touch neither the pending nor the finished tokens.
  EXPECT_FALSE(registry.consume("7;file://host/srv", 1, 3));
  EXPECT_FALSE(registry.consume("1337;vesk-file=not*base64", 1, 3));
  EXPECT_FALSE(registry.consume("8;;https://example.org", 1, 3));
  registry.extend(2);
  ASSERT_TRUE(registry.consume(kClose, 1, 3));
  const FileDragToken second{"/second", Kind::symlink, 1, 2, 3};
  EXPECT_EQ(registry.allTokens(), std::vector{second});

  // Overlapping tokens: the first finished one answers.
  mark(registry, "/third", 1, 0, 5);
  // "/third" covers columns 0 to 4 and "/second" only column 2, so column 2 lies in both and
  // column 4 in one.
  EXPECT_EQ(registry.hitTest(1, 2), second);
  EXPECT_EQ(registry.hitTest(1, 4)->path, "/third");

  // clear forgets the finished tokens and the pending one.
  ASSERT_TRUE(registry.consume(FileToken::openPayload("/pending", Kind::file), 2, 0));
  registry.extend(4);
  registry.clear();
  EXPECT_TRUE(registry.consume(kClose, 2, 5));
  EXPECT_TRUE(registry.allTokens().empty());
  EXPECT_EQ(registry.hitTest(1, 2), std::nullopt);
}

TEST(FileTokenRegistry, ScrollMovesFinishedTokensOnly) {
  FileTokenRegistry registry;
  // The tokens finish in the order of rows 1, 5, 2, so the checks below also show that allTokens
  // keeps finishing order and does not sort by row.
  mark(registry, "/one", 1, 0, 3);
  mark(registry, "/five", 5, 0, 3);
  mark(registry, "/two", 2, 0, 3);
  ASSERT_TRUE(registry.consume(FileToken::openPayload("/open", Kind::file), 4, 0));
  registry.extend(0);

  registry.scroll(0);
  EXPECT_EQ(registry.allTokens().size(), 3u);
  // New rows are the old ones minus 2: 1 becomes -1 and is dropped, 5 becomes 3, and 2 becomes 0,
  // which is still kept.
  registry.scroll(2);
  ASSERT_EQ(registry.allTokens().size(), 2u);
  EXPECT_EQ(registry.allTokens()[0].path, "/five");
  EXPECT_EQ(registry.allTokens()[0].row, 3);
  EXPECT_EQ(registry.allTokens()[1].path, "/two");
  EXPECT_EQ(registry.allTokens()[1].row, 0);
  EXPECT_EQ(registry.hitTest(3, 1)->path, "/five");
  EXPECT_EQ(registry.hitTest(5, 1), std::nullopt);

  // The marker opened before the scroll keeps the row it was opened at.
  ASSERT_TRUE(registry.consume(kClose, 4, 1));
  EXPECT_EQ(registry.allTokens().back(), (FileDragToken{"/open", Kind::file, 4, 0, 1}));

  // Rows 3, 0 and 4 become 6, 3 and 7; scrolling by 4 then gives 2, -1 and 3, so only "/two" is
  // dropped.
  registry.scroll(-3);  // content moves down: nothing is dropped
  ASSERT_EQ(registry.allTokens().size(), 3u);
  EXPECT_EQ(registry.allTokens()[1].row, 3);
  registry.scroll(4);
  ASSERT_EQ(registry.allTokens().size(), 2u);
  EXPECT_EQ(registry.allTokens()[0].row, 2);
}

TEST(FileTokenRegistry, ArithmeticSaturatesAtTheLimits) {
  struct Row {
    const char* label;
    std::int64_t row, count;
    std::optional<std::int64_t> after;  // absent: dropped
  };
  // 5 minus the smallest count, and the largest row plus 1, do not fit in 64 bits and stay at the
  // largest row. A result below zero drops the token whether or not it fits, while the largest row
  // minus itself is a plain 0 and stays.
  static const Row rows[] = {
      {"down past the largest row", 5, Limits::min(), Limits::max()},
      {"down from the largest row", Limits::max(), -1, Limits::max()},
      {"up by the largest count", 5, Limits::max(), std::nullopt},
      {"up from the smallest row", Limits::min(), 1, std::nullopt},
      {"largest row up by the largest count", Limits::max(), Limits::max(), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    FileTokenRegistry registry;
    mark(registry, "/f", row.row, 0, 1);
    registry.scroll(row.count);
    if (row.after) {
      ASSERT_EQ(registry.allTokens().size(), 1u);
      EXPECT_EQ(registry.allTokens()[0].row, *row.after);
    } else {
      EXPECT_TRUE(registry.allTokens().empty());
    }
  }

  FileTokenRegistry registry;
  ASSERT_TRUE(registry.consume(FileToken::openPayload("/f", Kind::file), 0, Limits::max() - 1));
  // One past this column cannot be represented, so the end stays at the limit and the span still
  // holds the column before it.
  registry.extend(Limits::max());
  ASSERT_TRUE(registry.consume(kClose, 0, Limits::max()));
  ASSERT_EQ(registry.allTokens().size(), 1u);
  EXPECT_EQ(registry.allTokens()[0].colEnd, Limits::max());
  EXPECT_EQ(registry.hitTest(0, Limits::max() - 1)->path, "/f");
}

}  // namespace
}  // namespace vesk
