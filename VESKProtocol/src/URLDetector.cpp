#include <vesk/protocol/URLDetector.hpp>

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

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
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(kPattern), 0, parseError, status));
    if (U_FAILURE(status)) compiled.reset();
    return compiled;
  }();
  return pattern.get();
}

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
  icu::LocalUTextPointer input(utext_openUTF8(
      nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(status));
  if (U_FAILURE(status) || !matcher) return result;
  matcher->reset(input.getAlias());

  while (matcher->find(status) && U_SUCCESS(status)) {
    const auto start = static_cast<std::size_t>(matcher->start64(status));
    auto end = static_cast<std::size_t>(matcher->end64(status));
    if (U_FAILURE(status) || start >= end || end > text.size()) break;
    // The six are ASCII and the pattern's own characters end on whole code points, so
    // trimming bytes is trimming characters.
    while (end > start && isTrailingPunctuation(text[end - 1])) --end;
    if (end > start) {
      result.push_back(Match{std::string(text.substr(start, end - start)), Range{start, end}});
    }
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
