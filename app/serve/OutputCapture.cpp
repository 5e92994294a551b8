// Keeping the head and tail of a command's output within a bound.

#include "serve/OutputCapture.hpp"

#include <algorithm>
#include <cstring>

namespace vesk::app {

namespace {

// Bounds what is kept of a command's output to its first and last bytes. append() fills the head
// first and passes only the overflow to a ring buffer that overwrites its oldest bytes, while the
// total counts everything. text() joins the two, and where bytes were lost it trims split UTF-8
// sequences at the cut and states the loss.
bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the sequence a lead byte starts; 0 for a byte that starts none.
std::size_t sequenceLength(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return 2;
  if (byte >= 0xE0 && byte <= 0xEF) return 3;
  if (byte >= 0xF0 && byte <= 0xF4) return 4;
  return 0;
}

// How many bytes at the end of `text` are a sequence begun but not finished.
std::size_t unfinishedAtEnd(std::string_view text) {
  // Three bytes are enough: an unfinished sequence of at most four has three or fewer present.
  // Text ending in E2 82 gives 2, as E2 starts a sequence of 3; with AC after it the result is 0.
  const std::size_t look = std::min<std::size_t>(3, text.size());
  for (std::size_t back = 1; back <= look; ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if (isContinuation(byte)) continue;
    const std::size_t length = sequenceLength(byte);
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::string leftOutLine(std::uint64_t bytes) {
  return "[... " + std::to_string(bytes) + " bytes left out ...]\n";
}

OutputCapture::OutputCapture(std::size_t headBytes, std::size_t tailBytes)
    : headLimit_(headBytes), tailLimit_(tailBytes) {}

void OutputCapture::append(std::string_view chunk) {
  total_ += chunk.size();
  if (head_.size() < headLimit_) {
    if (head_.capacity() < headLimit_) head_.reserve(headLimit_);
    const std::size_t take = std::min(chunk.size(), headLimit_ - head_.size());
    head_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
  }
  if (chunk.empty() || tailLimit_ == 0) return;
  if (ring_.empty()) ring_.resize(tailLimit_);
  // Such a chunk replaces the whole ring, so only its last tailLimit_ bytes are copied.
  if (chunk.size() >= tailLimit_) {
    std::memcpy(ring_.data(), chunk.data() + chunk.size() - tailLimit_, tailLimit_);
    ringStart_ = 0;
    ringSize_ = tailLimit_;
    return;
  }
  // Write after the newest byte, wrapping, then drop the oldest past the limit.
  const std::size_t at = (ringStart_ + ringSize_) % tailLimit_;
  // With a limit of 8, start 0 and size 6, a chunk of 5 puts 2 bytes at index 6 and 3 at index 0;
  // size 11 then becomes 8 and the start moves to 3.
  const std::size_t first = std::min(chunk.size(), tailLimit_ - at);
  std::memcpy(ring_.data() + at, chunk.data(), first);
  std::memcpy(ring_.data(), chunk.data() + first, chunk.size() - first);
  ringSize_ += chunk.size();
  if (ringSize_ > tailLimit_) {
    ringStart_ = (ringStart_ + ringSize_ - tailLimit_) % tailLimit_;
    ringSize_ = tailLimit_;
  }
}

void OutputCapture::appendTail(std::string& out, std::size_t skip) const {
  for (std::size_t i = skip; i < ringSize_;) {
    const std::size_t at = (ringStart_ + i) % tailLimit_;
    const std::size_t run = std::min(ringSize_ - i, tailLimit_ - at);
    out.append(ring_.data() + at, run);
    i += run;
  }
}

std::string OutputCapture::text() const {
  std::string out;
  const std::uint64_t kept = head_.size() + ringSize_;
  if (kept == total_) {
    out.reserve(head_.size() + ringSize_);
    out = head_;
    appendTail(out, 0);
    return out;
  }
  const std::string_view head =
      std::string_view(head_).substr(0, head_.size() - unfinishedAtEnd(head_));
  // A sequence has at most three continuation bytes, so skipping stops there even in binary
  // output.
  std::size_t skip = 0;
  while (skip < 3 && skip < ringSize_ &&
         isContinuation(static_cast<unsigned char>(ring_[(ringStart_ + skip) % tailLimit_]))) {
    ++skip;
  }
  const std::uint64_t leftOut = total_ - head.size() - (ringSize_ - skip);
  out.reserve(head.size() + ringSize_ + 64);
  out.append(head);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += leftOutLine(leftOut);
  appendTail(out, skip);
  return out;
}

}  // namespace vesk::app
