// Any file text: parsing never crashes; an error is one line that names the source; a result
// has unique non-empty names and ports in range, and every name finds its own host.
#include "hosts/HostLookup.hpp"

#include <set>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto hosts = vesk::app::parseHosts(text, "hosts.toml");
  if (!hosts) {
    if (!hosts.error().starts_with("hosts.toml:") ||
        hosts.error().find('\n') != std::string::npos) {
      __builtin_trap();
    }
    return 0;
  }
  std::set<std::string> names;
  for (std::size_t i = 0; i < hosts->size(); ++i) {
    const auto& host = (*hosts)[i];
    if (host.name.empty() || host.address.empty() || !names.insert(host.name).second)
      __builtin_trap();
    if (host.port && (*host.port < 1 || *host.port > 65535)) __builtin_trap();
    const auto found = vesk::app::findHost(*hosts, host.name);
    if (found.kind != vesk::app::HostLookup::Kind::found || found.index != i) __builtin_trap();
  }
  const auto lookup = vesk::app::findHost(*hosts, text.substr(0, 64));
  (void)vesk::app::unknownHostText(*hosts, text.substr(0, 64), lookup);
  return 0;
}
