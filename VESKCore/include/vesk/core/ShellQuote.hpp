#pragma once

#include <string>
#include <string_view>

namespace vesk {

// `text` as one POSIX shell word: wrapped in single quotes, each single quote inside written
// as '\'' (close, escaped quote, reopen). Every other byte stands for itself inside single
// quotes, so the word expands to exactly `text` in sh, bash, dash and zsh. "" gives ''.
inline std::string shellQuote(std::string_view text) {
  std::string word;
  word.reserve(text.size() + 2);
  word += '\'';
  for (const char c : text) {
    if (c == '\'')
      word += "'\\''";
    else
      word += c;
  }
  word += '\'';
  return word;
}

}  // namespace vesk
