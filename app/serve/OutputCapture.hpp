// Keeps the start and the end of a command's output, whatever its length, so that the memory a
// command can make us hold is bounded by the two limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app {

class OutputCapture {
 public:
  static constexpr std::size_t kDefaultHeadBytes = 64 * 1024;
  static constexpr std::size_t kDefaultTailBytes = 64 * 1024;

  // Keeps at most `headBytes` from the start and `tailBytes` from the end (either may be 0).
  // Allocates head and tail once, on first need; appending never allocates after that.
  explicit OutputCapture(std::size_t headBytes = kDefaultHeadBytes,
                         std::size_t tailBytes = kDefaultTailBytes);

  void append(std::string_view chunk);

  // Every byte appended so far.
  std::uint64_t totalBytes() const { return total_; }

  // The kept start, then (when bytes were left out) a line "[... N bytes left out ...]" with
  // the exact number of bytes not shown, then the kept end. Where the cut would split a UTF-8
  // sequence, the partial sequence (at most 3 bytes on each side) is left out with the rest,
  // so the text is valid UTF-8 wherever the input was. Bytes are otherwise passed unchanged.
  std::string text() const;

 private:
  // The kept end in order (oldest first) into `out`.
  void appendTail(std::string& out, std::size_t skip) const;

  std::size_t headLimit_;
  std::size_t tailLimit_;
  std::string head_;
  std::vector<char> ring_;  // the last tailLimit_ bytes past the head; ringStart_ is the oldest
  std::size_t ringStart_ = 0;
  std::size_t ringSize_ = 0;
  std::uint64_t total_ = 0;
};

// The line text() puts between head and tail.
std::string leftOutLine(std::uint64_t bytes);

}  // namespace vesk::app
