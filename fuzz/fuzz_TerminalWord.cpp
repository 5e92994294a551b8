// TerminalWord: the word under a column and every candidate are non-empty slices of the
// line, and no candidate is listed twice. The first two bytes pick the column and the
// token limit.
#include <vesk/protocol/TerminalWord.hpp>

#include <cstdint>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::int64_t col = static_cast<std::int8_t>(data[0]);
  const std::int64_t maxTokens = data[1] % 8;
  const std::string_view line(reinterpret_cast<const char*>(data + 2), size - 2);
  if (const auto word = vesk::TerminalWord::under(line, col)) {
    if (word->empty() || line.find(*word) == std::string_view::npos) __builtin_trap();
  }
  const auto candidates = vesk::TerminalWord::candidates(line, col, maxTokens);
  std::set<std::string_view> seen;
  for (const auto& candidate : candidates) {
    if (candidate.empty() || !seen.insert(candidate).second) __builtin_trap();
    if (line.find(candidate) == std::string_view::npos) __builtin_trap();
  }
  if (maxTokens <= 1 && candidates.size() > 1) __builtin_trap();
  return 0;
}
