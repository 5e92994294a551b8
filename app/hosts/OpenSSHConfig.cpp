// Asking OpenSSH what it would use for a host, and reading its answer.

#include "hosts/OpenSSHConfig.hpp"

#include "common/ChildProcess.hpp"

#include <algorithm>
#include <charconv>

namespace vesk::app {

namespace {

// ssh -G prints a few kilobytes; anything more is not ssh.
constexpr std::size_t kMaxOutputBytes = 256 * 1024;

// Accepts `text` only as a whole: from_chars must stop exactly at its end, so "22x", " 22" and
// "+22" give nothing, and neither does an empty, overflowing or out-of-range value.
std::optional<std::int64_t> number(std::string_view text, std::int64_t min, std::int64_t max) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

// A user name ssh would pass on as one word and that no program could read as an option.
bool plainUser(std::string_view user) {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative,
  // compare below the blank and be refused as controls.
  return !user.empty() && user.front() != '-' && std::none_of(user.begin(), user.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
  });
}

std::optional<std::string> unlessNone(std::string_view value) {
  if (value.empty() || value == "none") return std::nullopt;
  return std::string(value);
}

}  // namespace

OpenSSHSettings parseOpenSSHSettings(std::string_view output) {
  OpenSSHSettings settings;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // The last line may lack its newline. Since npos + 1 wraps to 0, substr would hand back the
    // same text and the loop would never end, hence the separate case.
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, blank);
    // Only the first blank separates key from value, so a proxycommand such as "nc -x proxy %h %p"
    // keeps its own blanks.
    const std::string_view value = line.substr(blank + 1);
    if (key == "hostname") {
      settings.hostName = unlessNone(value);
    } else if (key == "user") {
      // A refused user leaves the field absent, and resolveRoute then falls back to the user it
      // asked ssh about.
      if (plainUser(value)) settings.user = std::string(value);
    } else if (key == "port") {
      settings.port = number(value, 1, 65535);
    } else if (key == "identityfile") {
      // This key may come on several lines; each adds an entry, while for single-valued keys a
      // later line replaces the earlier one.
      settings.identityFiles.emplace_back(value);
    } else if (key == "certificatefile") {
      settings.certificateFiles.emplace_back(value);
    } else if (key == "identitiesonly") {
      settings.identitiesOnly = value == "yes";
    } else if (key == "proxyjump") {
      settings.proxyJump = unlessNone(value);
    } else if (key == "proxycommand") {
      settings.proxyCommand = unlessNone(value);
    } else if (key == "userknownhostsfile") {
      // Several files, separated by blanks.
      std::string_view rest = value;
      while (!rest.empty()) {
        const auto space = rest.find(' ');
        // A blank at position 0 means a run of blanks, which would add an empty file name: "a  b"
        // gives just "a" and "b".
        if (space != 0) settings.userKnownHostsFiles.emplace_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
      }
    } else if (key == "connecttimeout") {
      settings.connectTimeout = number(value, 1, 24 * 3600);
    } else if (key == "serveraliveinterval") {
      settings.serverAliveInterval = number(value, 1, 24 * 3600);
    } else if (key == "serveralivecountmax") {
      settings.serverAliveCountMax = number(value, 0, 1000);
    }
  }
  return settings;
}

std::optional<OpenSSHSettings> readOpenSSHConfig(const OpenSSHQuery& query) {
  std::vector<std::string> argv{query.sshProgram, "-G"};
  if (query.configFile) argv.insert(argv.end(), {"-F", query.configFile->string()});
  if (query.port) argv.insert(argv.end(), {"-p", std::to_string(*query.port)});
  if (query.user) argv.insert(argv.end(), {"-l", *query.user});
  // After "--" ssh reads no more options, so the address can only be taken as the destination.
  argv.insert(argv.end(), {"--", query.address});
  const auto output = captureOutput(argv, query.timeLimit, kMaxOutputBytes);
  if (!output) return std::nullopt;
  return parseOpenSSHSettings(*output);
}

}  // namespace vesk::app
