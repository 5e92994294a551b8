#include <vesk/protocol/OSC7.hpp>
#include <vesk/protocol/UTF8.hpp>

#include <unicode/utf8.h>

#include <cstdint>
#include <utility>

namespace vesk::OSC7 {
namespace {

constexpr std::string_view kPrefix = "7;file://";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 percent-decoding. A NUL is refused: every consumer of the path (uploads,
// file look-ups) hands it to C interfaces that would silently act on the part before it.
std::optional<std::string> percentDecode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (raw.size() - i < 3) return std::nullopt;
      const int high = hexValue(raw[i + 1]);
      const int low = hexValue(raw[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  if (!utf8::isValid(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<CWD> parse(std::string_view payload) {
  if (!payload.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = payload.substr(kPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto path = percentDecode(rest.substr(slash));
  if (!path || !path->starts_with('/')) return std::nullopt;
  return CWD{std::string(rest.substr(0, slash)), std::move(*path)};
}

}  // namespace vesk::OSC7
