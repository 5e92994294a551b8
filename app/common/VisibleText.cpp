// The one rule for showing outside text to a person.

#include "common/VisibleText.hpp"

#include <vesk/protocol/UTF8.hpp>

#include <unicode/uchar.h>

#include <cstdint>
#include <cstdio>

namespace vesk::app {

namespace {

constexpr char32_t kGutterMark = 0x2503;

void appendHexByte(std::string& out, unsigned char byte) {
  char buffer[5];
  std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
  out += buffer;
}

bool hidden(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  switch (u_charType(code)) {
    case U_CONTROL_CHAR:         // C0 and C1 controls
    case U_FORMAT_CHAR:          // bidi overrides and isolates, zero-width, tags
    case U_LINE_SEPARATOR:       // U+2028
    case U_PARAGRAPH_SEPARATOR:  // U+2029
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      break;
  }
  // Drawn as nothing or as a blank: the Hangul fillers and U+034F are default-ignorable;
  // the braille blank is a symbol that looks like a blank.
  return u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
         u_hasBinaryProperty(code, UCHAR_WHITE_SPACE) || c == 0x2800 || c == kGutterMark;
}

// Calls emit(piece, endsLine) for each piece of the shown text: one character as it is, or
// one escape. Pieces start only while fewer than `limit` bytes of `text` are consumed;
// returns whether all of `text` was.
template <typename Emit>
bool eachPiece(std::string_view text, std::size_t limit, bool quotes, Emit&& emit) {
  std::size_t i = 0;
  std::string escape;
  while (i < text.size()) {
    if (i >= limit) return false;
    if (text[i] == ' ') {
      std::size_t run = 1;
      while (i + run < text.size() && text[i + run] == ' ') ++run;
      if (run > kBlankRun) {
        emit("<" + std::to_string(run) + " blanks>", false);
      } else {
        for (std::size_t k = 0; k < run; ++k) emit(std::string_view(" "), false);
      }
      i += run;
      continue;
    }
    const std::size_t start = i;
    const auto decoded = utf8::decode(text, i);
    if (!decoded) {
      escape.clear();
      appendHexByte(escape, static_cast<unsigned char>(text[i++]));
      emit(escape, false);
      continue;
    }
    const char32_t c = *decoded;
    switch (c) {
      case '\\':
        emit("\\\\", false);
        continue;
      case '\n':
        emit("\\n", true);
        continue;
      case '\r':
        emit("\\r", false);
        continue;
      case '\t':
        emit("\\t", false);
        continue;
      case 0x1b:
        emit("\\e", false);
        continue;
      case '"':
        emit(quotes ? "\\\"" : "\"", false);
        continue;
      default:
        break;
    }
    escape.clear();
    if (c < 0x20 || c == 0x7f) {
      appendHexByte(escape, static_cast<unsigned char>(c));
      emit(escape, false);
    } else if (c >= 0x80 && hidden(c)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "<U+%04X>", static_cast<unsigned>(c));
      emit(std::string_view(buffer), false);
    } else {
      emit(text.substr(start, i - start), false);
    }
  }
  return true;
}

std::string render(std::string_view text, std::size_t limit, bool quotes) {
  std::string out;
  out.reserve(text.size() < limit ? text.size() : limit);
  const bool whole =
      eachPiece(text, limit, quotes, [&](std::string_view piece, bool) { out += piece; });
  if (!whole) out += "...";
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

std::size_t columnsAtMost(std::string_view shown) {
  std::size_t columns = 0;
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      ++columns;
    } else if ((byte & 0xC0) != 0x80) {
      columns += 2;
    }
  }
  return columns;
}

std::vector<std::string> framedRows(std::string_view text, std::size_t width) {
  const std::size_t room = (width < 12 ? 12 : width) - kGutterColumns;
  std::vector<std::string> rows;
  std::string row;
  std::size_t used = 0;
  const auto flush = [&] {
    rows.push_back(std::string(kGutter) + row);
    row.clear();
    used = 0;
  };
  eachPiece(text, text.size(), false, [&](std::string_view piece, bool endsLine) {
    const std::size_t columns = columnsAtMost(piece);
    if (used > 0 && used + columns > room) flush();
    if (columns > room) {
      // Only an escape (ASCII) is this long: cut it where the row is full.
      for (const char c : piece) {
        if (used == room) flush();
        row += c;
        ++used;
      }
    } else {
      row += piece;
      used += columns;
    }
    if (endsLine) flush();
  });
  if (!row.empty() || rows.empty()) flush();
  return rows;
}

std::string framedLabel(std::string_view text, std::size_t width) {
  constexpr std::string_view more = "...";
  const std::size_t room = width < 12 + more.size() ? 12 : width - more.size();
  auto rows = framedRows(text, room);
  std::string label = std::move(rows.front());
  if (rows.size() > 1) label += more;
  return label;
}

}  // namespace vesk::app
