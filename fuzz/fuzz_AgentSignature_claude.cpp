// Any JSON settings: the Claude Code merge is idempotent on its own output and leaves every
// key other than "hooks" where and as it was.
#include <vesk/core/AgentSignature.hpp>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto settings = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (settings.is_discarded()) return 0;
  const auto merged = vesk::ClaudeNotifyHook::merge(settings);
  if (!merged) return 0;
  if (!merged->is_object() || vesk::ClaudeNotifyHook::merge(*merged)) __builtin_trap();
  auto before = settings, after = *merged;
  if (before.contains("hooks")) before["hooks"] = nullptr;
  after["hooks"] = nullptr;  // added at the end when it was absent
  if (!settings.contains("hooks")) after.erase("hooks");
  if (before != after) __builtin_trap();
  return 0;
}
