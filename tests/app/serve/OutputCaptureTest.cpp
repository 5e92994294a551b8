/*
 * Checks that OutputCapture keeps the first and last bytes of a stream, within a head and a tail
 * limit, and puts a line with the number of bytes left out between them. A simple model that holds
 * the whole input gives the expected text. A table of fixed cases tests the capture and the model
 * together, then random input cut into random chunks is compared with the model. A last test feeds
 * far more than the limits and bounds the size of the result.
 */
#include "serve/OutputCapture.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace vesk::app {
namespace {

// The plain way: keep everything, then cut.
std::string reference(std::string_view all, std::size_t head, std::size_t tail) {
  if (all.size() <= head + tail) return std::string(all);
  std::string_view start = all.substr(0, head);
  // Drop a sequence the cut leaves unfinished.
  for (std::size_t back = 1; back <= 3 && back <= start.size(); ++back) {
    // Walks back over continuation bytes to the lead byte. With "ab€" cut to 4 bytes, 82 is
    // skipped, then E2 at back 2 needs 3 bytes, so both go and "ab" stays.
    const auto byte = static_cast<unsigned char>(start[start.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    // ASCII and bytes that can't lead a sequence give 0, so nothing is removed for them.
    const std::size_t need = byte >= 0xF0 && byte <= 0xF4   ? 4
                             : byte >= 0xE0 && byte <= 0xEF ? 3
                             : byte >= 0xC2 && byte <= 0xDF ? 2
                                                            : 0;
    if (need > back) start.remove_suffix(back);
    break;
  }
  std::string_view end = all.substr(all.size() - tail);
  // At most three continuation bytes can follow a lead byte, so longer runs of stray ones are only
  // trimmed by three.
  for (int i = 0; i < 3 && !end.empty() && (static_cast<unsigned char>(end[0]) & 0xC0) == 0x80;
       ++i) {
    end.remove_prefix(1);
  }
  std::string out(start);
  if (!out.empty() && out.back() != '\n') out += '\n';
  // Counted after both trims, so the bytes of a split character are included; the newline added
  // above is not.
  out +=
      "[... " + std::to_string(all.size() - start.size() - end.size()) + " bytes left out ...]\n";
  out += end;
  return out;
}

TEST(OutputCapture, Table) {
  static const struct {
    // A C string ends at its first NUL, so no row can hold one.
    const char* input;
    std::size_t head, tail;
    const char* expected;
  } rows[] = {
      {"", 4, 4, ""},
      {"abcdefgh", 4, 4, "abcdefgh"},
      {"abcdefghi", 4, 4, "abcd\n[... 1 bytes left out ...]\nfghi"},
      {"abc\ndefghi", 4, 2, "abc\n[... 4 bytes left out ...]\nhi"},
      {"abcdef", 0, 2, "[... 4 bytes left out ...]\nef"},
      {"abcdef", 2, 0, "ab\n[... 4 bytes left out ...]\n"},
      {"abcdef", 0, 0, "[... 6 bytes left out ...]\n"},
      // "€" is E2 82 AC: a cut inside it leaves the whole sequence out.
      {"ab\xE2\x82\xAC"
       "cdefg",
       4, 2, "ab\n[... 6 bytes left out ...]\nfg"},
      {"abcdefg\xE2\x82\xAC"
       "z",
       2, 3, "ab\n[... 8 bytes left out ...]\nz"},
      // Bytes that are no UTF-8 at all pass unchanged.
      {"\xFF\xFE\x80xyz\xFF\x80", 3, 2, "\xFF\xFE\x80\n[... 3 bytes left out ...]\n\xFF\x80"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.input)));
    OutputCapture capture(row.head, row.tail);
    capture.append(row.input);
    EXPECT_EQ(capture.text(), row.expected);
    // Ties the model to the hand-written results, since the random test relies on it alone.
    EXPECT_EQ(capture.text(), reference(row.input, row.head, row.tail));
    EXPECT_EQ(capture.totalBytes(), std::string_view(row.input).size());
  }
}

TEST(OutputCapture, AnyChunkingMatchesTheReference) {
  std::mt19937 random(14);
  const std::string_view pieces[] = {
      "a", "bc", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\x80", "xyz\n"};
  for (int round = 0; round < 3000; ++round) {
    std::string all;
    const int count = std::uniform_int_distribution<int>(0, 40)(random);
    for (int i = 0; i < count; ++i) {
      all += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
    }
    const std::size_t head = std::uniform_int_distribution<std::size_t>(0, 12)(random);
    const std::size_t tail = std::uniform_int_distribution<std::size_t>(0, 12)(random);
    OutputCapture capture(head, tail);
    for (std::size_t at = 0; at < all.size();) {
      // May be 0, which tests an empty append, or reach past the end, where substr shortens the
      // piece.
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 30)(random);
      capture.append(std::string_view(all).substr(at, n));
      at += n;
    }
    SCOPED_TRACE(testing::PrintToString(all) + " head " + std::to_string(head) + " tail " +
                 std::to_string(tail));
    ASSERT_EQ(capture.text(), reference(all, head, tail));
    ASSERT_EQ(capture.totalBytes(), all.size());
  }
}

TEST(OutputCapture, HoldsOnlyItsLimitsWhateverIsFed) {
  OutputCapture capture(1000, 1000);
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 4096; ++i) capture.append(chunk);  // 16 MiB
  capture.append("\nthe end");
  const std::string text = capture.text();
  EXPECT_EQ(capture.totalBytes(), 4096ull * 4096 + 8);
  // The total has at least as many digits as the count left out, and the 1 is for the newline
  // after the head.
  EXPECT_LE(text.size(), 2000u + leftOutLine(capture.totalBytes()).size() + 1);
  EXPECT_TRUE(text.ends_with("x\nthe end")) << text.substr(text.size() - 20);
  EXPECT_NE(text.find(leftOutLine(4096ull * 4096 + 8 - 2000)), std::string::npos);
}

}  // namespace
}  // namespace vesk::app
