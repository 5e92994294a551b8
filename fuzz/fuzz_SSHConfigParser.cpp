// Any configuration text, the name to resolve on its first line: no crash, the name comes
// back as the alias, every pattern matches itself and every name is its own server.
#include <vesk/core/SSHConfigParser.hpp>

#include <string_view>

namespace P = vesk::SSHConfigParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const auto name = input.substr(0, newline == std::string_view::npos ? size : newline);
  const auto text = newline == std::string_view::npos ? std::string_view{} : input.substr(newline);
  for (const auto& host : P::parse(text)) {
    if (!P::globMatch(host.alias, host.alias)) __builtin_trap();
  }
  if (P::resolve(text, name).alias != name || !P::globMatch(name, name)) __builtin_trap();
  if (!P::sameServer(name, name, text)) __builtin_trap();
  return 0;
}
