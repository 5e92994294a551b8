#include <vesk/core/CommandSafety.hpp>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <vector>

namespace vesk::CommandSafety {

namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string lowerCase(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Full lower-casing in the root locale, so that no user locale changes a decision.
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(
      text.data(), static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX))));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace

std::string normalize(std::string_view command) {
  const std::string lowered = lowerCase(command);
  std::string out;
  out.reserve(lowered.size());
  bool pendingBlank = false;
  for (const char c : lowered) {
    if (isSeparator(c)) {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out.push_back(' ');
    pendingBlank = false;
    out.push_back(c);
  }
  return out;
}

std::span<const std::string> hardBlock() {
  static const std::vector<std::string> entries = [] {
    // Written as they would be typed; held in lower case like the commands they meet.
    constexpr std::array<std::string_view, 20> written = {
        "rm -rf /",    "rm -fr /",       "rm -rf /*",    "rm -rf ~", ":(){",   "mkfs",  "dd if=",
        "dd of=/dev/", "> /dev/sda",     "of=/dev/disk", "shutdown", "reboot", "halt",  "init 0",
        "init 6",      "chmod -R 000 /", "chown -R",     "wipefs",   "fdisk",  "parted"};
    std::vector<std::string> lowered;
    lowered.reserve(written.size());
    for (const auto entry : written) lowered.push_back(lowerCase(entry));
    return lowered;
  }();
  return entries;
}

bool isBlocked(std::string_view command) {
  const std::string normalized = normalize(command);
  const auto entries = hardBlock();
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
    return normalized.find(entry) != std::string::npos;
  });
}

}  // namespace vesk::CommandSafety
