// The capability token that vesk-mcp presents. It is made once and kept across restarts:
// vesk-mcp reads it only when it starts, so a new token on every start would cut off every
// agent already running.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vesk::app {

// 32 bytes from the OS's random source, as 64 hexadecimal digits; fails when there is none.
std::expected<std::string, std::string> newToken();

// Reads the token at `path`, or makes one there (0600, created exclusively; a missing parent
// directory is made 0700) when there is none or `renew` asks for a new one (written beside
// and renamed over, so a reader never sees half a token). A token file that is not a regular
// file of ours, is open to others, or holds no token is refused with a reason.
std::expected<std::string, std::string> loadOrCreateToken(const std::filesystem::path& path,
                                                          bool renew);

}  // namespace vesk::app
