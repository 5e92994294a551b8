#include <vesk/protocol/URLDetector.hpp>

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace vesk::URLDetector {
namespace {

static_assert(kPattern.size() == 72);

// ICU documents RegexPattern as immutable and safe to share; each call makes its own
// matcher. The function-local static gives the once-only compilation under concurrent
// first use.
const icu::RegexPattern* compiledPattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kPattern), 0, parseError, status));
    if (U_FAILURE(status)) compiled.reset();
    return compiled;
  }();
  return pattern.get();
}

// A bound on the bytes the scheme part can match: at most six letters ("mailto"), and under
// (?i) ICU's full case folding a letter may also be written as a character of up to three
// bytes (U+017F long s matches "s", the U+FB01 ligature matches "fi").
constexpr std::size_t kSchemeBytes = 6 * 3;

bool isTrailingPunctuation(char c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?';
}

}  // namespace

std::vector<Match> matches(std::string_view text) {
  std::vector<Match> result;
  // Every match holds "://"; most terminal lines hold none and need no regex at all.
  if (text.find("://") == std::string_view::npos) return result;
  const icu::RegexPattern* pattern = compiledPattern();
  if (pattern == nullptr) return result;

  UErrorCode status = U_ZERO_ERROR;
  // A UTF-8 UText makes the matcher report native indices, i.e. byte offsets into `text`.
  icu::LocalUTextPointer input(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(status));
  if (U_FAILURE(status) || !matcher) return result;
  matcher->reset(input.getAlias());

  // A match is a scheme, "://" and a body, and a scheme holds no ":". So the match that
  // uses a given "://" starts at most kSchemeBytes before it, and no match starts inside
  // it. memmem finds the candidates; the matcher only tries the few starts before each,
  // anchored, which gives exactly the matches of a plain left-to-right find() loop
  // without walking the text between URLs.
  std::size_t from = 0;  // no match starts before this
  for (auto marker = text.find("://"); marker != std::string_view::npos;
       marker = text.find("://", from)) {
    const std::size_t first = marker - std::min(marker - from, kSchemeBytes);
    bool found = false;
    for (std::size_t start = first; start < marker && !found; ++start) {
      // UTF-8 resynchronises at every byte that is not a continuation byte, so these are
      // the character starts however the text before them is formed.
      if (U8_IS_TRAIL(static_cast<std::uint8_t>(text[start]))) continue;
      found = matcher->lookingAt(static_cast<std::int64_t>(start), status);
      if (U_FAILURE(status)) return result;
    }
    if (!found) {
      from = marker + 3;
      continue;
    }
    const auto start = static_cast<std::size_t>(matcher->start64(status));
    const auto matchEnd = static_cast<std::size_t>(matcher->end64(status));
    if (U_FAILURE(status) || start >= matchEnd || matchEnd > text.size()) break;
    // The six are ASCII and the pattern's own characters end on whole code points, so
    // trimming bytes is trimming characters.
    std::size_t end = matchEnd;
    while (end > start && isTrailingPunctuation(text[end - 1])) --end;
    if (end > start) {
      result.push_back(Match{std::string(text.substr(start, end - start)), Range{start, end}});
    }
    from = matchEnd;
  }
  return result;
}

}  // namespace vesk::URLDetector

namespace vesk::LinkSafety {

std::optional<std::string> scheme(std::string_view url) {
  auto end = url.find("://");
  if (end == std::string_view::npos) end = url.find(':');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(url.substr(0, end));
}

Decision decision(std::string_view url) {
  const auto written = scheme(url);
  if (!written) return Reject{"No URL scheme"};
  // Full lower-casing in the root locale: the user's locale (Turkish dotted I) must not
  // change which links open without a question.
  std::string lowered;
  icu::UnicodeString::fromUTF8(*written).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  if (lowered == "http" || lowered == "https") return Open{};
  return Confirm{"Opens a " + lowered + ": link"};
}

}  // namespace vesk::LinkSafety
