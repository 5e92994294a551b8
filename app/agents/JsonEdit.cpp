#include "agents/JsonEdit.hpp"

#include <vector>

namespace vesk::app::JsonEdit {

namespace {

using Json = nlohmann::ordered_json;
constexpr auto npos = std::string_view::npos;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Positions in text already known to be JSON (comments allowed), so the scanner only has to
// find where things are, not judge them.
struct Scanner {
  std::string_view s;

  // The next token at or after `i`, past blanks and comments.
  std::size_t space(std::size_t i) const {
    while (i < s.size()) {
      if (isBlank(s[i])) {
        ++i;
      } else if (s.substr(i, 2) == "//") {
        const auto end = s.find('\n', i);
        i = end == npos ? s.size() : end + 1;
      } else if (s.substr(i, 2) == "/*") {
        const auto end = s.find("*/", i + 2);
        i = end == npos ? s.size() : end + 2;
      } else {
        break;
      }
    }
    return i;
  }

  std::size_t string(std::size_t i) const {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }

  std::size_t value(std::size_t i) const {
    if (i >= s.size()) return i;
    if (s[i] == '"') return string(i);
    if (s[i] == '{' || s[i] == '[') {
      int depth = 0;
      while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
          i = string(i);
        } else if (c == '/' && (s.substr(i, 2) == "//" || s.substr(i, 2) == "/*")) {
          i = space(i);
        } else {
          ++i;
          if (c == '{' || c == '[') ++depth;
          if ((c == '}' || c == ']') && --depth == 0) return i;
        }
      }
      return i;
    }
    while (i < s.size() && !isBlank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' &&
           s[i] != '/') {
      ++i;
    }
    return i;
  }
};

struct Member {
  std::string key;
  std::size_t keyStart = 0;
  std::size_t valueStart = 0;
  std::size_t valueEnd = 0;
};

struct Object {
  std::size_t open = 0;   // the '{'
  std::size_t close = 0;  // the '}'
  std::vector<Member> members;

  // The last one, as JSON.parse keeps the last of duplicate keys.
  const Member* find(std::string_view key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (it->key == key) return &*it;
    }
    return nullptr;
  }
};

std::optional<Object> readObject(const Scanner& scan, std::size_t open) {
  const auto& s = scan.s;
  if (open >= s.size() || s[open] != '{') return std::nullopt;
  Object object{open, 0, {}};
  std::size_t i = scan.space(open + 1);
  while (i < s.size() && s[i] != '}') {
    if (s[i] != '"') return std::nullopt;
    Member member;
    member.keyStart = i;
    const auto keyEnd = scan.string(i);
    try {
      member.key = Json::parse(s.substr(i, keyEnd - i)).get<std::string>();
    } catch (const Json::exception&) {
      return std::nullopt;
    }
    i = scan.space(keyEnd);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    member.valueStart = scan.space(i + 1);
    member.valueEnd = scan.value(member.valueStart);
    object.members.push_back(std::move(member));
    i = scan.space(object.members.back().valueEnd);
    if (i < s.size() && s[i] == ',') i = scan.space(i + 1);
  }
  if (i >= s.size()) return std::nullopt;
  object.close = i;
  return object;
}

std::size_t lineStart(std::string_view s, std::size_t at) {
  if (at == 0) return 0;
  const auto lf = s.rfind('\n', at - 1);
  return lf == npos ? 0 : lf + 1;
}

// The blanks that open the line holding position `at`.
std::string_view lineIndent(std::string_view s, std::size_t at) {
  const std::size_t start = lineStart(s, at);
  std::size_t end = start;
  while (end < at && (s[end] == ' ' || s[end] == '\t')) ++end;
  return s.substr(start, end - start);
}

// Whether position `at` is the first token on its line.
bool startsLine(std::string_view s, std::size_t at) {
  return lineIndent(s, at).size() == at - lineStart(s, at);
}

struct Layout {
  char indentChar = ' ';
  int indentWidth = 2;
  std::string unit() const { return std::string(std::size_t(indentWidth), indentChar); }
};

// The file's own indentation step, from the first member of its top-level object.
Layout layoutOf(std::string_view s, const Object& top) {
  Layout layout;
  if (top.members.empty() || !startsLine(s, top.members.front().keyStart)) return layout;
  const auto indent = lineIndent(s, top.members.front().keyStart);
  const auto outer = lineIndent(s, top.open);
  if (indent.size() <= outer.size()) return layout;
  layout.indentChar = indent[outer.size()];
  layout.indentWidth = int(indent.size() - outer.size());
  return layout;
}

std::string format(const Json& value, const Layout& layout, std::string_view indent,
                   bool multiline) {
  if (!multiline) return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  const auto dumped =
      value.dump(layout.indentWidth, layout.indentChar, false, Json::error_handler_t::replace);
  std::string out;
  for (const char c : dumped) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

std::string keyText(std::string_view key) {
  return Json(std::string(key)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string addMember(std::string_view s, const Object& object, const Layout& layout,
                      std::string_view key, const Json& value) {
  std::string out(s);
  if (!object.members.empty()) {
    const auto& last = object.members.back();
    const bool multiline = startsLine(s, last.keyStart);
    const auto indent = lineIndent(s, last.keyStart);
    const std::string member = keyText(key) + ": " + format(value, layout, indent, multiline);
    out.insert(last.valueEnd, multiline ? ",\n" + std::string(indent) + member : ", " + member);
    return out;
  }
  const auto outer = std::string(lineIndent(s, object.open));
  const auto indent = outer + layout.unit();
  const std::string member = keyText(key) + ": " + format(value, layout, indent, true);
  const auto inside = s.substr(object.open + 1, object.close - object.open - 1);
  if (inside.find_first_not_of(" \t\r\n") == npos) {
    out.replace(object.open + 1, inside.size(), "\n" + indent + member + "\n" + outer);
  } else {  // comments only: they stay, after the member
    out.insert(object.open + 1, "\n" + indent + member);
  }
  return out;
}

// The text when it holds an object, blank text as "{}".
std::optional<std::string> open(std::string_view text) {
  std::string checked = text.find_first_not_of(" \t\r\n") == npos ? "{}\n" : std::string(text);
  try {
    if (!Json::parse(checked, nullptr, true, true).is_object()) return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return checked;
}

}  // namespace

std::optional<std::string> set(std::string_view text, std::span<const std::string> path,
                               const nlohmann::ordered_json& value) {
  if (path.empty()) return std::nullopt;
  const auto checked = open(text);
  if (!checked) return std::nullopt;
  const std::string_view s = *checked;
  const Scanner scan{s};
  auto top = readObject(scan, scan.space(0));
  if (!top) return std::nullopt;
  const Layout layout = layoutOf(s, *top);
  Object object = std::move(*top);
  for (std::size_t k = 0; k < path.size(); ++k) {
    const Member* member = object.find(path[k]);
    if (!member) {
      Json nested = value;
      for (std::size_t j = path.size() - 1; j > k; --j) nested = Json{{path[j], std::move(nested)}};
      return addMember(s, object, layout, path[k], nested);
    }
    if (k + 1 == path.size()) {
      std::string out(s);
      out.replace(
          member->valueStart, member->valueEnd - member->valueStart,
          format(value, layout, lineIndent(s, member->keyStart), startsLine(s, member->keyStart)));
      return out;
    }
    auto inner = readObject(scan, member->valueStart);
    if (!inner) return std::nullopt;
    object = std::move(*inner);
  }
  return std::nullopt;
}

std::optional<std::string> remove(std::string_view text, std::span<const std::string> path) {
  if (path.empty()) return std::nullopt;
  if (text.find_first_not_of(" \t\r\n") == npos) return std::string(text);
  const auto checked = open(text);
  if (!checked) return std::nullopt;
  const std::string_view s = *checked;
  const Scanner scan{s};
  auto top = readObject(scan, scan.space(0));
  if (!top) return std::nullopt;
  Object object = std::move(*top);
  for (std::size_t k = 0; k < path.size(); ++k) {
    const Member* member = object.find(path[k]);
    if (!member) return std::string(s);
    if (k + 1 < path.size()) {
      auto inner = readObject(scan, member->valueStart);
      if (!inner) return std::string(s);
      object = std::move(*inner);
      continue;
    }
    std::string out(s);
    const auto index = std::size_t(member - object.members.data());
    if (object.members.size() == 1) {
      out.erase(object.open + 1, object.close - object.open - 1);
    } else if (index + 1 < object.members.size()) {
      // Up to the next member, which takes this one's place on the line.
      std::size_t end = scan.space(member->valueEnd) + 1;  // past the comma
      while (end < s.size() && isBlank(s[end])) ++end;
      out.erase(member->keyStart, end - member->keyStart);
    } else {
      // From the comma after the member before.
      const std::size_t comma = scan.space(object.members[index - 1].valueEnd);
      out.erase(comma, member->valueEnd - comma);
    }
    return out;
  }
  return std::string(s);
}

}  // namespace vesk::app::JsonEdit
