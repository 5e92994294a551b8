// The safety floor: the fixed table of catastrophic fragments, and the same floor over the
// shell's reading of the command (CommandReading).

#include "CommandReading.hpp"
#include <vesk/core/CommandSafety.hpp>
#include <vesk/core/ShellWords.hpp>

#include <array>
#include <vector>

namespace vesk {

namespace CommandSafety {

std::string normalize(std::string_view command) {
  return CommandReading::collapse(CommandReading::lowerCase(command));
}

std::span<const std::string> hardBlock() {
  static const std::vector<std::string> entries = [] {
    // Written as they would be typed; held in lower case like the commands they meet.
    constexpr std::array<std::string_view, 20> written = {
        "rm -rf /",    "rm -fr /",       "rm -rf /*",    "rm -rf ~", ":(){",   "mkfs",  "dd if=",
        "dd of=/dev/", "> /dev/sda",     "of=/dev/disk", "shutdown", "reboot", "halt",  "init 0",
        "init 6",      "chmod -R 000 /", "chown -R",     "wipefs",   "fdisk",  "parted"};
    std::vector<std::string> lowered;
    lowered.reserve(written.size());
    for (const auto entry : written) lowered.push_back(CommandReading::lowerCase(entry));
    return lowered;
  }();
  return entries;
}

bool isBlockedByTable(std::string_view command) {
  return CommandReading::tableBlocks(normalize(command));
}

bool isBlocked(std::string_view command) {
  const std::string lowered = CommandReading::lowerCase(command);
  const std::string normalized = CommandReading::collapse(lowered);
  if (CommandReading::hardBlockFragments().foundIn(normalized)) return true;
  return CommandReading::assess(ShellWords::read(lowered)).blocks;
}

}  // namespace CommandSafety

}  // namespace vesk
