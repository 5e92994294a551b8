#include <vesk/protocol/URLDetector.hpp>

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <latch>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vesk::URLDetector {
void PrintTo(const Match& match, std::ostream* os) {
  *os << "{\"" << match.url << "\" [" << match.range.start << ", " << match.range.end << ")}";
}
}  // namespace vesk::URLDetector

namespace vesk::LinkSafety {
void PrintTo(const Open&, std::ostream* os) { *os << "open"; }
void PrintTo(const Confirm& confirm, std::ostream* os) {
  *os << "confirm \"" << confirm.reason << "\"";
}
void PrintTo(const Reject& reject, std::ostream* os) {
  *os << "reject \"" << reject.reason << "\"";
}
}  // namespace vesk::LinkSafety

namespace vesk {
namespace {

using URLDetector::Match;
using URLDetector::Range;

std::vector<std::string> urlsOf(std::string_view text) {
  std::vector<std::string> urls;
  std::size_t previousEnd = 0;
  for (const auto& match : URLDetector::matches(text)) {
    EXPECT_LE(previousEnd, match.range.start);
    EXPECT_LT(match.range.start, match.range.end);
    EXPECT_LE(match.range.end, text.size());
    EXPECT_EQ(text.substr(match.range.start, match.range.end - match.range.start), match.url);
    previousEnd = match.range.end;
    urls.push_back(match.url);
  }
  return urls;
}

// Runs first in the program, so the threads race for the pattern's very first use.
TEST(URLDetector, ConcurrentFirstUseGivesRightResults) {
  const std::vector<std::pair<std::string, std::vector<Match>>> cases = {
      {"see SFTP://H/x.", {{"SFTP://H/x", {4, 14}}}},
      {"é https://例え.jp/ü) ftp://a", {{"https://例え.jp/ü", {3, 23}}, {"ftp://a", {25, 32}}}},
      {"no links here", {}},
  };
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::latch start(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const auto& [text, expected] = cases[static_cast<std::size_t>(round + t) % cases.size()];
        if (URLDetector::matches(text) != expected) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << t;
}

TEST(URLDetector, FindsURLsInText) {
  const struct {
    std::string text;
    std::vector<std::string> urls;
  } rows[] = {
      {"see SFTP://H/x.", {"SFTP://H/x"}},
      {"HtTpS://X and file:///etc/hosts", {"HtTpS://X", "file:///etc/hosts"}},
      {"http://a https://b", {"http://a", "https://b"}},
      {"mailto://user@x ssh://u@h:22/p ftp://f", {"mailto://user@x", "ssh://u@h:22/p", "ftp://f"}},
      // ICU's case-insensitive matching uses full case folding: a long s or a ligature
      // spells a scheme too (LinkSafety does not treat these as web links).
      {"ſsh://x ﬁle:///y httpſ://z", {"ſsh://x", "ﬁle:///y", "httpſ://z"}},
      // Trailing punctuation goes, a final slash stays.
      {"go https://a.b/c?!", {"https://a.b/c"}},
      {"https://a.,;:!?", {"https://a"}},
      {"https://a.b/dir/", {"https://a.b/dir/"}},
      {"https://a/x.html#top.", {"https://a/x.html#top"}},
      // Only the trailing run is trimmed; a body of punctuation alone leaves the scheme.
      {"https://.", {"https://"}},
      // Brackets, quotes and angle brackets end the URL; an opening parenthesis does not.
      {"(ssh://box/path)", {"ssh://box/path"}},
      {"<https://x/y>", {"https://x/y"}},
      {"[https://x/y] {https://x/z}", {"https://x/y", "https://x/z"}},
      {"'https://a' \"https://b\" `https://c`", {"https://a", "https://b", "https://c"}},
      {"https://a/(b)c", {"https://a/(b"}},
      // White space and controls end it too (a no-break space and a line separator are
      // white space; a zero-width space is not).
      {"https://a/b\tc", {"https://a/b"}},
      {"https://a/b\x7f"
       "c",
       {"https://a/b"}},
      {"https://a/b\x1b[0m", {"https://a/b"}},
      {"https://a/b\u00a0c", {"https://a/b"}},
      {"https://a/b\u2028c", {"https://a/b"}},
      {"https://a/b\u200bc", {"https://a/b\u200bc"}},
      // A comma is part of a URL body, so this is one URL.
      {"ftp://a,ftp://b", {"ftp://a,ftp://b"}},
      // The scheme must start at a word boundary.
      {"xhttp://a _http://b 1http://c éhttp://d", {}},
      {"x.http://a", {"http://a"}},
      // Every scheme needs "://"; unlisted schemes never match.
      {"mailto:user@x", {}},
      {"https:/x https: https", {}},
      {"https://", {}},
      {"gopher://x ws://y", {}},
      {"", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(urlsOf(row.text), row.urls);
  }
}

TEST(URLDetector, RangesCountBytesAroundAndInsideNonASCII) {
  const std::string text = "héllo → https://例え.jp/パス?q=ü. 🙂 ssh://ü@höst";
  const auto found = URLDetector::matches(text);
  ASSERT_EQ(found.size(), 2u);
  const std::string first = "https://例え.jp/パス?q=ü";
  const std::string second = "ssh://ü@höst";
  EXPECT_EQ(found[0], (Match{first, {text.find("https"), text.find("https") + first.size()}}));
  EXPECT_EQ(found[1], (Match{second, {text.find("ssh"), text.size()}}));
}

// Each ill-formed sequence is read as U+FFFD, a URL character; the bytes come back as
// they were and the ranges still index them.
TEST(URLDetector, KeepsIllFormedBytesAsWritten) {
  const std::string text = "\xff https://a/\xc3(\xe2\x82 x";
  EXPECT_EQ(urlsOf(text), std::vector<std::string>{"https://a/\xc3(\xe2\x82"});
}

// A plain reference: the same pattern over UTF-16, its indices mapped back to bytes.
std::vector<Match> referenceMatches(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(URLDetector::kPattern), 0, parseError, status));
  const icu::UnicodeString utf16 = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(utf16, status));
  std::vector<std::size_t> byteOffset;  // UTF-16 index -> byte offset
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
    const std::size_t at = static_cast<std::size_t>(i);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i,
            static_cast<std::int32_t>(text.size()), c);
    byteOffset.push_back(at);
    if (c > 0xFFFF) byteOffset.push_back(at);
  }
  byteOffset.push_back(text.size());
  std::vector<Match> result;
  while (matcher->find()) {
    const std::size_t start = byteOffset[static_cast<std::size_t>(matcher->start(status))];
    std::size_t end = byteOffset[static_cast<std::size_t>(matcher->end(status))];
    while (end > start && std::string_view(".,;:!?").find(text[end - 1]) != std::string::npos) {
      --end;
    }
    result.push_back({text.substr(start, end - start), {start, end}});
  }
  EXPECT_TRUE(U_SUCCESS(status));
  return result;
}

TEST(URLDetector, AgreesWithAPlainReferenceOnRandomText) {
  // Pieces chosen to meet every rule: schemes in mixed case, letters that fold to scheme
  // letters (long s, ligatures, Kelvin sign), word characters before a scheme, excluded
  // and trimmed characters, multi-byte and ill-formed text, long runs between URLs.
  const std::vector<std::string> pieces = {"http",
                                           "HTTPS",
                                           "ftp",
                                           "sSh",
                                           "sftp",
                                           "File",
                                           "mailto",
                                           "://",
                                           "://",
                                           ":",
                                           "/",
                                           "x",
                                           "_",
                                           "1",
                                           "é",
                                           "日本",
                                           "🙂",
                                           " ",
                                           "\t",
                                           ".",
                                           ",",
                                           "?",
                                           "!",
                                           ")",
                                           "(",
                                           "<",
                                           ">",
                                           "\"",
                                           "'",
                                           "`",
                                           "]",
                                           "}",
                                           "ſ",
                                           "ﬁ",
                                           "\u212a",
                                           "ß",
                                           "\x01",
                                           "\x7f",
                                           "\u00a0",
                                           "\u2028",
                                           "e\u0301",
                                           "https://a.b/c",
                                           "\xff",
                                           "\x80",
                                           "\xe2\x82",
                                           "ſſſſſſ",
                                           "ﬁle",
                                           "abcdefghijklmnopqrstuvwxyz0123456789 ",
                                           "日本語日本語日本語日本語 "};
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::size_t> count(1, 40);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (std::size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
    SCOPED_TRACE(text);
    ASSERT_EQ(URLDetector::matches(text), referenceMatches(text));
  }
}

TEST(LinkSafety, FindsTheScheme) {
  const struct {
    std::string url;
    std::optional<std::string> scheme;
  } rows[] = {
      {"https://x", "https"}, {"mailto:a", "mailto"},
      {"MAILTO:a", "MAILTO"}, {"a:b://c", "a:b"},
      {"x://y:z", "x"},       {"://x", std::nullopt},
      {":x", std::nullopt},   {"plain text", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(LinkSafety::scheme(row.url), row.scheme);
  }
}

TEST(LinkSafety, OpensOnlyWebLinks) {
  using LinkSafety::Confirm;
  using LinkSafety::Open;
  using LinkSafety::Reject;
  const struct {
    std::string url;
    LinkSafety::Decision decision;
  } rows[] = {
      {"https://example.com", Open{}},
      {"http://example.com", Open{}},
      {"HTTPS://EXAMPLE.COM", Open{}},
      {"HtTp://x", Open{}},
      {"ssh://box", Confirm{"Opens a ssh: link"}},
      {"file:///etc/passwd", Confirm{"Opens a file: link"}},
      {"MAILTO:a@b", Confirm{"Opens a mailto: link"}},
      {"javascript:alert(1)", Confirm{"Opens a javascript: link"}},
      {"a:b://c", Confirm{"Opens a a:b: link"}},
      // Letters that only fold to "s" or "t" are not the web schemes.
      {"httpſ://x", Confirm{"Opens a httpſ: link"}},
      {"ht\u0074p\u200b://x", Confirm{"Opens a http\u200b: link"}},
      // Full lower-casing: capital I with dot above becomes i and a combining dot.
      {"\u0130TMS://x", Confirm{"Opens a i\u0307tms: link"}},
      {"ΣΣ://x", Confirm{"Opens a σς: link"}},
      {"no scheme here", Reject{"No URL scheme"}},
      {":x", Reject{"No URL scheme"}},
      {"", Reject{"No URL scheme"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(LinkSafety::decision(row.url), row.decision);
  }
}

}  // namespace
}  // namespace vesk
