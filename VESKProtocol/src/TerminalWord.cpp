/*
 * Finds the text around a column of a terminal line, either as one word or as a list of candidates
 * that may contain spaces. Both entry points build a Line, which splits the text into grapheme
 * clusters, and check the column with index, so a column counts characters, not bytes. They widen
 * a character range around that column, and Line::trimmed turns the range back into bytes without
 * its trailing indicators. Results stay views into the caller's text until they are copied on
 * return.
 */
#include <vesk/protocol/TerminalWord.hpp>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_set>

namespace vesk::TerminalWord {
namespace {

struct Cluster {
  std::size_t start = 0;  // byte offsets into the line
  std::size_t end = 0;
};

// Extended grapheme clusters of the line, in order. Empty when ICU cannot segment it
// (break iterator positions are 32-bit, so longer lines are not segmented).
std::vector<Cluster> clustersOf(std::string_view line) {
  std::vector<Cluster> clusters;
  if (line.empty() || line.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return clusters;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Over a UTF-8 UText the iterator reports byte offsets, which is what Cluster stores.
  icu::LocalUTextPointer text(
      utext_openUTF8(nullptr, line.data(), static_cast<std::int64_t>(line.size()), &status));
  if (U_FAILURE(status) || !iterator) return clusters;
  iterator->setText(text.getAlias(), status);
  if (U_FAILURE(status)) return clusters;
  std::int32_t start = iterator->first();
  for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
       start = end, end = iterator->next()) {
    clusters.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(end)});
  }
  return clusters;
}

// Holds a view, so the text must outlive it. Methods taking an index do not check it: it must be
// below size().
class Line {
 public:
  explicit Line(std::string_view text) : text_(text), clusters_(clustersOf(text)) {}

  std::size_t size() const { return clusters_.size(); }

  std::string_view at(std::size_t i) const {
    return text_.substr(clusters_[i].start, clusters_[i].end - clusters_[i].start);
  }

  // The first code point of character i; an ill-formed sequence reads as U+FFFD.
  UChar32 firstScalar(std::size_t i) const {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text_.data());
    auto offset = static_cast<std::int32_t>(clusters_[i].start);
    UChar32 c = 0;
    U8_NEXT(bytes, offset, static_cast<std::int32_t>(text_.size()), c);
    return c < 0 ? 0xFFFD : c;
  }

  bool isControl(std::size_t i) const { return firstScalar(i) < 0x20; }

  bool isWordCharacter(std::size_t i) const {
    return !isControl(i) && !u_hasBinaryProperty(firstScalar(i), UCHAR_WHITE_SPACE);
  }

  // Narrower than the white space test in isWordCharacter: a no-break space ends a word there but
  // does not separate tokens here.
  bool isSpace(std::size_t i) const { return at(i) == " "; }

  // Characters [first, last) with type indicators removed from the end; empty when
  // nothing remains.
  std::string_view trimmed(std::size_t first, std::size_t last) const {
    while (last > first && isIndicator(at(last - 1))) --last;
    if (last == first) return {};
    return text_.substr(clusters_[first].start, clusters_[last - 1].end - clusters_[first].start);
  }

 private:
  static bool isIndicator(std::string_view character) {
    return character.size() == 1 &&
           std::string_view("/*@=|>").find(character[0]) != std::string_view::npos;
  }

  std::string_view text_;
  std::vector<Cluster> clusters_;
};

// An empty or unsegmented line has size 0, so every column is refused.
std::optional<std::size_t> index(const Line& line, std::int64_t col) {
  if (col < 0 || static_cast<std::uint64_t>(col) >= line.size()) return std::nullopt;
  return static_cast<std::size_t>(col);
}

}  // namespace

// With "see src/a.c* now" and col 6 the range grows to characters 4 to 11 and trimming leaves
// "src/a.c". A word made only of indicators, such as "=>", gives nullopt.
std::optional<std::string> under(std::string_view text, std::int64_t col) {
  const Line line(text);
  const auto at = index(line, col);
  if (!at || !line.isWordCharacter(*at)) return std::nullopt;
  std::size_t first = *at;
  std::size_t last = *at + 1;
  while (first > 0 && line.isWordCharacter(first - 1)) --first;
  while (last < line.size() && line.isWordCharacter(last)) ++last;
  const std::string_view word = line.trimmed(first, last);
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

// The token under col comes first, unless trimming empties it, then runs of neighbouring tokens
// that include it, widest first and left to right within a width.
std::vector<std::string> candidates(std::string_view text, std::int64_t col,
                                    std::int64_t maxTokens) {
  const Line line(text);
  const auto at = index(line, col);
  if (!at || line.isControl(*at) || line.isSpace(*at)) return {};

  // Control characters bound the span, so text on both sides of a tab is never joined.
  std::size_t spanFirst = *at;
  std::size_t spanLast = *at + 1;
  while (spanFirst > 0 && !line.isControl(spanFirst - 1)) --spanFirst;
  while (spanLast < line.size() && !line.isControl(spanLast)) ++spanLast;

  struct Token {
    std::size_t first;  // character indices, last exclusive
    std::size_t last;
  };
  std::vector<Token> tokens;
  std::size_t target = 0;
  for (std::size_t i = spanFirst; i < spanLast;) {
    if (line.isSpace(i)) {
      ++i;
      continue;
    }
    Token token{i, i};
    while (token.last < spanLast && !line.isSpace(token.last)) ++token.last;
    // The character at *at is in the span and is not a space, so one token always matches and
    // tokens[target] is valid.
    if (token.first <= *at && *at < token.last) target = tokens.size();
    tokens.push_back(token);
    i = token.last;
  }

  std::vector<std::string_view> found;
  // Compares contents, not positions: in "a a a" with the middle token as target, both two-token
  // runs read "a a" and one is kept.
  std::unordered_set<std::string_view> seen;
  const auto add = [&](std::string_view candidate) {
    if (!candidate.empty() && seen.insert(candidate).second) found.push_back(candidate);
  };
  add(line.trimmed(tokens[target].first, tokens[target].last));

  const std::size_t n = tokens.size();
  // Testing for less than 2 first keeps a negative maxTokens from becoming a huge unsigned value.
  // The cap at n keeps n - size below from wrapping.
  const std::size_t widest = maxTokens < 2 ? 1
                                           : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                 n, static_cast<std::uint64_t>(maxTokens)));
  for (std::size_t size = widest; size >= 2; --size) {
    // First and last start of a run that covers target and fits in the line. With n = 4, target =
    // 1 and size = 3, k goes from 0 to 1.
    const std::size_t from = target + 1 >= size ? target + 1 - size : 0;
    const std::size_t to = std::min(n - size, target);
    for (std::size_t k = from; k <= to; ++k) {
      add(line.trimmed(tokens[k].first, tokens[k + size - 1].last));
    }
  }
  return {found.begin(), found.end()};
}

}  // namespace vesk::TerminalWord
