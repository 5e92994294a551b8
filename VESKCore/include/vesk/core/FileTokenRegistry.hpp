#pragma once

// The file tokens on one terminal screen: which cells a remote program marked with a file
// marker, kept in place as the screen scrolls. Used by the one context that parses the
// terminal's output; takes no lock.

#include <vesk/protocol/FileToken.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Marked text on screen: row `row`, columns [colStart, colEnd), colEnd > colStart.
struct FileDragToken {
  std::string path;
  FileToken::Kind kind = FileToken::Kind::file;
  std::int64_t row = 0;  // 0 is the top row of the tracked area
  std::int64_t colStart = 0;
  std::int64_t colEnd = 0;

  bool contains(std::int64_t atRow, std::int64_t col) const {
    return atRow == row && colStart <= col && col < colEnd;
  }
  bool operator==(const FileDragToken&) const = default;
};

class FileTokenRegistry {
 public:
  // True when the payload is a file marker (open or close); any other payload changes
  // nothing. An open marker starts a pending token at (row, col), replacing one that was
  // never closed; a close marker finishes it at the larger of `col` and the cells written,
  // and keeps it only when it covers at least one cell.
  bool consume(std::string_view oscPayload, std::int64_t row, std::int64_t col);

  // A cell was written at `col` while a marker is open: the pending token reaches past it.
  // Saturates at the largest column.
  void extend(std::int64_t toCol);

  // Content moved up by `count` rows (down when negative): finished tokens follow, and
  // those that would land above row 0 are dropped. The pending token keeps its row. Row
  // arithmetic saturates at the 64-bit limits.
  void scroll(std::int64_t count);

  // Forgets every token, pending one included.
  void clear();

  // The first finished token that covers the cell.
  std::optional<FileDragToken> hitTest(std::int64_t row, std::int64_t col) const;

  // The finished tokens, in the order they were closed.
  const std::vector<FileDragToken>& allTokens() const { return tokens_; }

 private:
  void finish(std::int64_t endCol);

  std::vector<FileDragToken> tokens_;
  std::optional<FileDragToken> pending_;  // colEnd grows as cells are written
};

}  // namespace vesk
