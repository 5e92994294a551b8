// First line a destination, further lines existing names (any bytes). skip answers absent
// exactly for a taken name; rename never lands on a taken name (the root has no name to
// rename, so "/" is left out); nextFreeName is never taken.
#include <vesk/core/SFTPPath.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace SFTPPath = vesk::SFTPPath;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < size && lines.size() < 64; ++i) {
    if (data[i] == '\n')
      lines.emplace_back();
    else
      lines.back() += static_cast<char>(data[i]);
  }
  const std::string destination = lines[0];
  const SFTPPath::NameSet existing{std::span<const std::string>(lines).subspan(1)};
  const auto name = SFTPPath::lastComponent(destination);
  const bool taken = existing.contains(name);
  if (SFTPPath::resolve(destination, existing, SFTPPath::Collision::skip).has_value() == taken)
    __builtin_trap();
  if (*SFTPPath::resolve(destination, existing, SFTPPath::Collision::overwrite) != destination)
    __builtin_trap();
  const auto renamed = SFTPPath::resolve(destination, existing, SFTPPath::Collision::rename);
  if (name != "/" && existing.contains(SFTPPath::lastComponent(*renamed))) __builtin_trap();
  if (existing.contains(SFTPPath::nextFreeName(name, existing))) __builtin_trap();
  (void)SFTPPath::uploadDestination(SFTPPath::parent(destination), SFTPPath::stem(name));
  return 0;
}
