// Random bytes from getrandom.

#include "common/Random.hpp"

#include <cerrno>
#include <cstring>
#include <sys/random.h>
#include <vector>

namespace vesk::app {

// Fills a buffer from getrandom, looping because a call may deliver fewer bytes than asked or be
// interrupted, then writes each byte as two digits. Zero bytes give an empty string.
std::expected<std::string, std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("no random source: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (const unsigned char byte : raw) {
    // High half first: 0xa7 gives 10, "a", then 7, "7".
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

}  // namespace vesk::app
