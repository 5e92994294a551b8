// The one rule for showing outside text to a person.

#include "common/VisibleText.hpp"

#include <vesk/protocol/UTF8.hpp>

#include <unicode/uchar.h>

#include <cstdint>
#include <cstdio>

namespace vesk::app {

namespace {

void appendHexByte(std::string& out, unsigned char byte) {
  char buffer[5];
  std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
  out += buffer;
}

bool hidden(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:         // C0 and C1 controls
    case U_FORMAT_CHAR:          // bidi overrides and isolates, zero-width, tags
    case U_LINE_SEPARATOR:       // U+2028
    case U_PARAGRAPH_SEPARATOR:  // U+2029
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

std::string render(std::string_view text, std::size_t limit, bool quotes) {
  std::string out;
  out.reserve(text.size() < limit ? text.size() : limit);
  std::size_t i = 0;
  while (i < text.size()) {
    if (i >= limit) {
      out += "...";
      break;
    }
    const std::size_t start = i;
    const auto decoded = utf8::decode(text, i);
    if (!decoded) {
      appendHexByte(out, static_cast<unsigned char>(text[i++]));
      continue;
    }
    const char32_t c = *decoded;
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0x1b:
        out += "\\e";
        continue;
      case '"':
        out += quotes ? "\\\"" : "\"";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      appendHexByte(out, static_cast<unsigned char>(c));
    } else if (c >= 0x80 && hidden(c)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "<U+%04X>", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

std::string visibleText(std::string_view text) { return render(text, text.size(), false); }

std::string visibleText(std::string_view text, std::size_t limit) {
  return render(text, limit, false);
}

std::string quotedText(std::string_view text, std::size_t limit) {
  return "\"" + render(text, limit, true) + "\"";
}

}  // namespace vesk::app
