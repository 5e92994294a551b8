/*
 * Tracks which screen cells belong to a file token. consume opens a pending token at an open
 * marker, extend widens it, and the closing marker moves it to tokens_, where hitTest can find it;
 * until then it cannot be hit. scroll keeps the stored rows in step with the screen.
 */
#include <vesk/core/FileTokenRegistry.hpp>

#include <algorithm>
#include <limits>
#include <variant>

namespace vesk {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

// Rows and columns come from the terminal emulator; a hostile or buggy caller at the
// limits must not wrap a token around to the other end of the screen.
std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? Limits::max() : Limits::min();
}

std::int64_t subtractSaturating(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b > 0 ? Limits::min() : Limits::max();
}

}  // namespace

bool FileTokenRegistry::consume(std::string_view oscPayload, std::int64_t row, std::int64_t col) {
  auto marker = FileToken::parse(oscPayload);
  if (!marker) return false;
  if (auto* open = std::get_if<FileToken::Marker::Open>(&marker->value)) {
    // A second open marker replaces a pending token that was never closed.
    pending_ = FileDragToken{std::move(open->path), open->kind, row, col, col};
  } else {
    finish(col);
  }
  return true;
}

void FileTokenRegistry::finish(std::int64_t endCol) {
  if (!pending_) return;
  pending_->colEnd = std::max(pending_->colEnd, endCol);
  // colEnd is one past the last column, so a token whose colStart equals it covers nothing and is
  // dropped.
  if (pending_->colStart < pending_->colEnd) tokens_.push_back(std::move(*pending_));
  pending_.reset();
}

void FileTokenRegistry::extend(std::int64_t toCol) {
  // toCol is the last column covered, hence the 1: extending to column 7 gives a colEnd of 8.
  if (pending_) pending_->colEnd = std::max(pending_->colEnd, addSaturating(toCol, 1));
}

void FileTokenRegistry::scroll(std::int64_t count) {
  if (count == 0) return;
  // A positive count moves rows up: with 3, row 5 becomes 2, while row 2 becomes -1 and is dropped
  // below.
  for (auto& token : tokens_) token.row = subtractSaturating(token.row, count);
  if (count < 0) return;  // moving down never drops a token
  std::erase_if(tokens_, [](const FileDragToken& token) { return token.row < 0; });
}

void FileTokenRegistry::clear() {
  tokens_.clear();
  pending_.reset();
}

std::optional<FileDragToken> FileTokenRegistry::hitTest(std::int64_t row, std::int64_t col) const {
  const auto it = std::find_if(tokens_.begin(), tokens_.end(), [&](const FileDragToken& token) {
    return token.contains(row, col);
  });
  if (it == tokens_.end()) return std::nullopt;
  return *it;
}

}  // namespace vesk
