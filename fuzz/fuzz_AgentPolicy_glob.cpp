// Pattern and command separated by the first zero byte. For ASCII text the wildcard match
// must agree with a plain dynamic-programming reading of the rule; any text must not crash.
#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/CommandSafety.hpp>

#include <string>
#include <string_view>
#include <vector>

static bool reference(std::string_view p, std::string_view c) {
  // match[j] after row i: p[0, i) matches c[0, j).
  std::vector<char> match(c.size() + 1, 0);
  match[0] = 1;
  for (const char pc : p) {
    std::vector<char> next(c.size() + 1, 0);
    next[0] = pc == '*' && match[0];
    for (std::size_t j = 1; j <= c.size(); ++j) {
      next[j] = pc == '*' ? (match[j] || next[j - 1]) : (match[j - 1] && pc == c[j - 1]);
    }
    match.swap(next);
  }
  return match[c.size()];
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = std::min(input.find('\0'), input.size());
  const std::string_view pattern = input.substr(0, cut),
                         command = input.substr(std::min(cut + 1, size));
  const bool matched = vesk::AgentRule::glob(pattern, command);
  const auto ascii = [](std::string_view s) {
    for (const char c : s)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
  };
  if (ascii(input) && matched != reference(vesk::CommandSafety::normalize(pattern),
                                           vesk::CommandSafety::normalize(command)))
    __builtin_trap();
  return 0;
}
