/*
 * Reads SSH client configuration text to list its hosts, work out one host's settings, and tell
 * whether two names mean the same server. forEachSetting cuts the text into keyword and value
 * pairs, which parse and resolve each feed through a small state machine. parse closes a block
 * when the next Host or Match line comes, while resolve keeps the first value it meets in blocks
 * whose patterns fit the host. sameServer and alias compare the host names that resolve returns.
 * Patterns and names are compared as bytes where that is enough, and through ICU otherwise.
 */
#include <vesk/core/SSHConfigParser.hpp>
#include <vesk/protocol/UTF8.hpp>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <limits>
#include <memory>

namespace vesk::SSHConfigParser {
namespace {

// `other` stands for every unknown keyword; forEachSetting drops those lines, so callbacks never
// receive it.
enum class Keyword { host, hostName, user, port, match, other };

// Only `word` is folded, so `lower` must already be in lower case: "HostName" equals "hostname",
// but not the other way round.
bool equalsAsciiLower(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// No keyword holds a letter whose full lower case form differs from its ASCII one, so an
// ASCII comparison decides exactly what a Unicode lower-casing would.
Keyword keywordOf(std::string_view token) {
  if (equalsAsciiLower(token, "host")) return Keyword::host;
  if (equalsAsciiLower(token, "hostname")) return Keyword::hostName;
  if (equalsAsciiLower(token, "user")) return Keyword::user;
  if (equalsAsciiLower(token, "port")) return Keyword::port;
  if (equalsAsciiLower(token, "match")) return Keyword::match;
  return Keyword::other;
}

// Length of the horizontal space character (tab or Unicode category Zs) that `text` starts
// with, or 0.
std::size_t leadingSpace(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  if (t[0] == ' ' || t[0] == '\t') return 1;
  if (t.size() >= 2 && b(0) == 0xC2 && b(1) == 0xA0) return 2;  // U+00A0
  if (t.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  // U+2000..200A, U+202F
  if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xAF)) return 3;
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Tries suffixes of one, two and three bytes, and takes one only if a single space character fills
// it exactly. For "a" followed by C2 A0, the lone A0 gives 0 and the pair gives 2.
std::size_t trailingSpace(std::string_view t) {
  for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
    if (leadingSpace(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view line) {
  while (const auto n = leadingSpace(line)) line.remove_prefix(n);
  while (const auto n = trailingSpace(line)) line.remove_suffix(n);
  return line;
}

// Calls `onSetting(keyword, value)` for each line that holds one of the known keywords and
// a value. The value's tokens are joined with single spaces.
template <class F>
void forEachSetting(std::string_view text, F&& onSetting) {
  std::vector<std::string_view> tokens;
  std::string joined;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // A last line without a line feed ends at the text's end; `start` then lands past the size and
    // stops the loop.
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    start = end + 1;
    // Has to happen before trim, which does not count a carriage return as a space and would stop
    // at it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    // A "#" opens a comment only as the first character of the trimmed line; later in a line it is
    // part of a token.
    if (line.empty() || line.front() == '#') continue;

    tokens.clear();
    std::size_t i = 0;
    // "=" separates just as blanks do, so "Port 22", "Port=22" and "Port = 22" all give the tokens
    // "Port" and "22". Unicode spaces inside the line do not split it.
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '=')) ++i;
      const auto tokenStart = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '=') ++i;
      if (i > tokenStart) tokens.push_back(line.substr(tokenStart, i - tokenStart));
    }
    // A keyword with no value is skipped, so a bare "User" neither sets nor clears anything.
    if (tokens.size() < 2) continue;
    const auto keyword = keywordOf(tokens[0]);
    if (keyword == Keyword::other) continue;
    if (tokens.size() == 2) {
      onSetting(keyword, tokens[1]);
      continue;
    }
    joined.clear();
    for (std::size_t t = 1; t < tokens.size(); ++t) {
      if (t > 1) joined += ' ';
      joined += tokens[t];
    }
    // This view points into `joined`, which the next such line overwrites, so a callback must copy
    // whatever it keeps.
    onSetting(keyword, std::string_view(joined));
  }
}

// A signed decimal integer: optional "+" or "-", then ASCII digits only, in range.
std::optional<std::int64_t> parsePort(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    negative = value[0] == '-';
    value.remove_prefix(1);
  }
  // Rejects an empty value and a lone sign, which would otherwise come out as 0.
  if (value.empty()) return std::nullopt;
  std::int64_t result = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Accumulate negatively so that the lowest value is reachable.
    if (__builtin_mul_overflow(result, std::int64_t{10}, &result) ||
        __builtin_sub_overflow(result, std::int64_t{c - '0'}, &result))
      return std::nullopt;
  }
  // The digits were subtracted, so "22" went 0, -2, -22: already right for a negative number and
  // negated below for a positive one. No check for a valid port number is made here.
  if (negative) return result;
  // The lowest value has no positive counterpart, so "9223372036854775808" is refused although the
  // same digits after "-" are accepted.
  if (result == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -result;
}

// The pieces are views into `text`, which must outlive them. Runs of spaces yield no empty piece,
// and hostLineMatches relies on that when it calls front().
std::vector<std::string_view> splitAtSpaces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const auto start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

// `what` must not be empty, or `pos` would never advance. The search goes on in the source after
// each hit, so inserted text is not searched again: a host that itself holds "%h" is put in once,
// as it stands.
std::string replaceAll(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t pos = 0;
  for (auto hit = text.find(what); hit != std::string_view::npos; hit = text.find(what, pos)) {
    out.append(text.substr(pos, hit - pos)).append(with);
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool isAscii(std::string_view text) {
  for (const char c : text) {
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative without
    // the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ICU indexes UTF-8 with int32_t; longer texts are compared as bytes.
bool isUTF8(std::string_view text) {
  // The size test also guards the casts to int32_t in characters and equalsIgnoringCase, which run
  // only after this returned true.
  return text.size() <= static_cast<std::size_t>(INT32_MAX) && utf8::isValid(text);
}

icu::UnicodeString toNFC(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const auto* nfc = icu::Normalizer2::getNFCInstance(status);
  // If ICU cannot normalize, the text is used as it is; comparisons still work but may tell
  // composed and decomposed spellings apart.
  if (U_FAILURE(status)) return text;
  auto out = nfc->normalize(text, status);
  return U_FAILURE(status) ? text : out;
}

// The user-perceived characters of UTF-8 text, each in composed form.
std::vector<icu::UnicodeString> characters(std::string_view utf8) {
  // Composing first makes "e" plus a combining accent and the single accented letter the same
  // element, so glob can compare elements directly.
  const auto text = toNFC(icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size()))));
  // A break iterator is not safe to share between threads; each thread keeps its own.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // A failed creation leaves a null pointer that the thread keeps, and each later call on it
    // takes the code point fallback below.
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  std::vector<icu::UnicodeString> out;
  if (!iterator) {
    // moveIndex32 steps by code point, so a surrogate pair stays whole, though combining marks may
    // become elements of their own.
    for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
      out.emplace_back(text, i, text.moveIndex32(i, 1) - i);
    return out;
  }
  iterator->setText(text);
  std::int32_t start = iterator->first();
  for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
       start = end, end = iterator->next()) {
    out.emplace_back(text, start, end - start);
  }
  return out;
}

// The single-backtrack-point scan: on a mismatch after a "*", that "*" takes one more
// character and matching resumes right after it. A "*" facing a "*" in the host is taken as
// that literal character first, as the rule is written.
template <class Sequence, class IsStar, class IsAny>
bool glob(const Sequence& pattern, const Sequence& host, IsStar isStar, IsAny isAny) {
  std::size_t p = 0;
  std::size_t h = 0;
  std::optional<std::size_t> star;
  std::size_t starHost = 0;
  while (h < host.size()) {
    if (p < pattern.size() && (isAny(pattern[p]) || pattern[p] == host[h])) {
      ++p;
      ++h;
    } else if (p < pattern.size() && isStar(pattern[p])) {
      // The "*" first takes nothing. For "a*c" against "abcc", `star` is 1 and `starHost` 1; "c"
      // fails on "b", so the "*" takes "b". "c" then fits the first "c", but the pattern ends
      // before the host, so the "*" takes that one too and the last "c" matches.
      star = p++;
      starHost = h;
    } else if (star) {
      p = *star + 1;
      h = ++starHost;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && isStar(pattern[p])) ++p;
  // With the host used up, only "*" may be left in the pattern, so an empty host matches "" and
  // "*" but not "?".
  return p == pattern.size();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Bytes are compared when both sides are ASCII or when either is not valid UTF-8, since folding
  // needs valid text on both sides.
  if ((isAscii(a) && isAscii(b)) || !isUTF8(a) || !isUTF8(b)) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }
  const auto folded = [](std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
    // Folding can change the length, as with "ß", which becomes "ss", so sizes are not compared on
    // this path. Composing comes last because folding may leave decomposed letters.
    return toNFC(u.foldCase(U_FOLD_CASE_DEFAULT));
  };
  return folded(a) == folded(b);
}

}  // namespace

// Returns one entry for each Host pattern that holds no "*" or "?", in file order and without
// merging duplicates. "Host web db*" with "User root" gives the single entry "web", whose host
// name is also "web" as no HostName was set.
std::vector<SSHConfigHost> parse(std::string_view text) {
  std::vector<SSHConfigHost> hosts;
  std::vector<std::string_view> patterns;
  std::string patternText;  // owns the views in `patterns`
  std::optional<std::string> hostName;
  std::optional<std::string> user;
  std::optional<std::int64_t> port;
  // Settings under a Match line are ignored until the next Host line.
  bool inMatch = false;

  const auto emit = [&] {
    for (const auto pattern : patterns) {
      if (pattern.find_first_of("*?") != std::string_view::npos) continue;
      hosts.push_back(
          {std::string(pattern), hostName ? *hostName : std::string(pattern), user, port});
    }
  };
  forEachSetting(text, [&](Keyword keyword, std::string_view value) {
    switch (keyword) {
      case Keyword::host:
      case Keyword::match:
        // Settings follow their Host line, so a block is complete only when the next one starts;
        // it must be emitted before the resets below. Settings above the first Host line are lost
        // here, as there are no patterns yet.
        emit();
        patterns.clear();
        if (keyword == Keyword::host) {
          // `value` may point into forEachSetting's reused buffer, so it is copied before it is
          // split into views.
          patternText.assign(value);
          patterns = splitAtSpaces(patternText);
        }
        hostName.reset();
        user.reset();
        port.reset();
        inMatch = keyword == Keyword::match;
        break;
      case Keyword::hostName:
        // Within a block a later line replaces an earlier one here, whereas resolve keeps the
        // first.
        if (!inMatch) hostName.emplace(value);
        break;
      case Keyword::user:
        if (!inMatch) user.emplace(value);
        break;
      case Keyword::port:
        if (!inMatch) port = parsePort(value);
        break;
      case Keyword::other:
        break;
    }
  });
  // No further Host line closes the last block, so it is emitted here.
  emit();
  return hosts;
}

SSHConfigHost resolve(std::string_view text, std::string_view host) {
  // Starts false, so settings above the first Host line apply to no host.
  bool applies = false;
  std::optional<std::string> hostName;
  std::optional<std::string> user;
  std::optional<std::int64_t> port;
  forEachSetting(text, [&](Keyword keyword, std::string_view value) {
    switch (keyword) {
      case Keyword::host:
        applies = hostLineMatches(value, host);
        break;
      case Keyword::match:
        applies = false;
        break;
      case Keyword::hostName:
        // The first value from a block that applies stands, so specific blocks must come before
        // "Host *". With host "web", "%h.example.com" becomes "web.example.com".
        if (applies && !hostName) hostName = replaceAll(value, "%h", host);
        break;
      case Keyword::user:
        if (applies && !user) user.emplace(value);
        break;
      case Keyword::port:
        // A value that does not parse leaves `port` empty, so a later block that applies can still
        // supply it.
        if (applies && !port) port = parsePort(value);
        break;
      case Keyword::other:
        break;
    }
  });
  return {std::string(host), hostName ? std::move(*hostName) : std::string(host), std::move(user),
          port};
}

// A "!" pattern that matches refuses the host wherever it stands, so the loop goes on after a
// match: "* !db" refuses "db". A line with only "!" patterns matches nothing.
bool hostLineMatches(std::string_view patterns, std::string_view host) {
  bool matched = false;
  for (const auto pattern : splitAtSpaces(patterns)) {
    if (pattern.front() == '!') {
      if (globMatch(pattern.substr(1), host)) return false;
    } else if (!matched && globMatch(pattern, host)) {
      matched = true;
    }
  }
  return matched;
}

bool globMatch(std::string_view pattern, std::string_view host) {
  // A carriage return rules out the byte path because CR LF counts as one character in ICU's
  // segmentation but as two bytes.
  const auto simple = [](std::string_view s) {
    return isAscii(s) && s.find('\r') == std::string_view::npos;
  };
  if ((simple(pattern) && simple(host)) || !isUTF8(pattern) || !isUTF8(host)) {
    return glob(pattern, host, [](char c) { return c == '*'; }, [](char c) { return c == '?'; });
  }
  static const icu::UnicodeString star(u'*');
  static const icu::UnicodeString any(u'?');
  return glob(
      characters(pattern), characters(host), [](const icu::UnicodeString& c) { return c == star; },
      [](const icu::UnicodeString& c) { return c == any; });
}

// Tries the plain names first, then each resolved name, so that equal names need no reading of the
// config. Resolution goes one step only: a HostName that is itself an alias is not looked up
// again.
bool sameServer(std::string_view a, std::string_view b, std::string_view config) {
  if (equalsIgnoringCase(a, b)) return true;
  const auto resolvedA = resolve(config, a).hostName;
  if (equalsIgnoringCase(resolvedA, b)) return true;
  const auto resolvedB = resolve(config, b).hostName;
  return equalsIgnoringCase(resolvedB, a) || equalsIgnoringCase(resolvedA, resolvedB);
}

std::optional<std::string> alias(std::string_view forHost, std::span<const std::string> among,
                                 std::string_view config) {
  for (const auto& candidate : among) {
    // A candidate that is just another spelling of `forHost` is no alias; the first other one that
    // resolves to it wins.
    if (equalsIgnoringCase(candidate, forHost)) continue;
    if (equalsIgnoringCase(resolve(config, candidate).hostName, forHost)) return candidate;
  }
  return std::nullopt;
}

}  // namespace vesk::SSHConfigParser
