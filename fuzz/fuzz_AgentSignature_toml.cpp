// Any file text: a merge that writes keeps the file as its prefix, is idempotent on its own
// output, and never turns a file toml++ loads into one it does not. The Kimi merge answers
// conflict only where merging into the file as it is would too: removing the legacy prompt
// block never costs the user the hooks.
#include <vesk/core/AgentSignature.hpp>

#include <toml++/toml.h>

#include <string>
#include <string_view>
#include <variant>

namespace Toml = vesk::TomlHookAppend;

static bool loads(std::string_view text) {
  try {
    (void)toml::parse(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

static void check(std::string_view text, Toml::Merge (*merge)(std::string_view), bool prefix) {
  const auto result = merge(text);
  const auto* write = std::get_if<Toml::Write>(&result);
  if (write == nullptr) return;
  if (prefix && !write->text.starts_with(text)) __builtin_trap();
  if (!std::holds_alternative<Toml::AlreadyPresent>(merge(write->text))) __builtin_trap();
  if (loads(text) && !loads(write->text)) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, vesk::CodexNotifyHook::merge, true);
  check(text, vesk::KimiNotifyHook::merge, false);  // may drop a legacy block
  if (std::holds_alternative<Toml::Conflict>(vesk::KimiNotifyHook::merge(text)) &&
      !std::holds_alternative<Toml::Conflict>(Toml::merge(text, vesk::KimiNotifyHook::blocks())))
    __builtin_trap();
  return 0;
}
