// Random bytes from the kernel, for secrets and for names that must not collide.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace vesk::app {

// `bytes` random bytes as lower-case hex (twice as many characters), from getrandom; fails
// with a one-line reason when the kernel has no random source to give. Never a weaker
// substitute: a caller that can do with less says so itself.
std::expected<std::string, std::string> randomHex(std::size_t bytes);

}  // namespace vesk::app
