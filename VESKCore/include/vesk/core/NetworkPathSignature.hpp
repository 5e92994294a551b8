#pragma once

// A text that names the machine's network path, so that a change of path (Wi-Fi to cable,
// a VPN coming up) can be told from the same path reported again.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::NetworkPathSignature {

// "down" when the path is not usable, whatever the interfaces; else "up:" followed by the
// interface names sorted bytewise and joined with ",", so the order they are reported in
// does not matter.
std::string make(bool satisfied, std::span<const std::string> interfaces);

// True only when there was a previous signature and it differs from `current`: the first
// observation never asks for a reconnect. A true answer is the moment to tell the
// reconnect scheduler that the path changed.
bool shouldReconnect(std::optional<std::string_view> last, std::string_view current);

}  // namespace vesk::NetworkPathSignature
