// Any configuration text, for each file a registration touches: the merges never crash; what
// register writes holds the entry (registering again changes nothing) and unregister takes it
// away again.
#include "agents/AgentRegistration.hpp"

#include <string>
#include <string_view>

using namespace vesk::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto file = static_cast<RegistrationFile>(data[0] % 5);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const McpServer server{"/usr/local/bin/vesk-mcp", "/run/a b\"\\.sock", (data[0] & 8) != 0};
  (void)registrationState(file, text);
  (void)codexHookTrust(text);
  const auto removed = planUnregister(file, text);
  if (const auto* write = std::get_if<ConfigPlan::Write>(&removed.value)) {
    if (!std::holds_alternative<ConfigPlan::AlreadyPresent>(
            planUnregister(file, write->text).value))
      __builtin_trap();
  }
  const auto added = planRegister(file, text, server);
  const auto* write = std::get_if<ConfigPlan::Write>(&added.value);
  if (!write) return 0;
  if (!std::holds_alternative<ConfigPlan::AlreadyPresent>(
          planRegister(file, write->text, server).value))
    __builtin_trap();
  if (file != RegistrationFile::claudePermissions &&
      !std::holds_alternative<RegistrationState::Registered>(
          registrationState(file, write->text).value))
    __builtin_trap();
  if (std::holds_alternative<ConfigPlan::Unreadable>(planUnregister(file, write->text).value))
    __builtin_trap();
  return 0;
}
