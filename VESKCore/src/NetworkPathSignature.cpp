/*
 * Turns a network state into a comparable string; names are sorted, so "wlan0" and "eth0" give
 * "up:eth0,wlan0" in either order.
 */
#include <vesk/core/NetworkPathSignature.hpp>

#include <algorithm>
#include <vector>

namespace vesk::NetworkPathSignature {

std::string make(bool satisfied, std::span<const std::string> interfaces) {
  if (!satisfied) return "down";
  std::vector<std::string_view> names(interfaces.begin(), interfaces.end());
  std::ranges::sort(names);
  std::string signature = "up:";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) signature += ',';
    signature += names[i];
  }
  return signature;
}

// Without an earlier signature the answer is false: a first observation is not a change.
bool shouldReconnect(std::optional<std::string_view> last, std::string_view current) {
  return last && *last != current;
}

}  // namespace vesk::NetworkPathSignature
