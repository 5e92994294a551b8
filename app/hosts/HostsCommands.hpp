// `vesk hosts` and `vesk hosts import`: each a function over parsed options that writes to
// the given streams and returns the exit status (0 done, 1 failed with one line
// "vesk: ..." on `err`).
#pragma once

#include <vesk/core/HostTier.hpp>

#include <filesystem>
#include <optional>
#include <ostream>

namespace vesk::app {

// Prints the saved hosts as a table: NAME ADDRESS USER PORT TIER RULES, columns aligned,
// "-" where the file leaves out the user or the port, the number of rules.
int listHostsCommand(const std::filesystem::path& hostsFile, std::ostream& out, std::ostream& err);

// Appends one [[host]] block (name = address = the alias, `tier` or prod) to `hostsFile` for
// each concrete Host alias of `sshConfigFile` that is not saved yet, so ssh keeps applying
// the user's settings for it. Only appends: the file's comments and layout stay. A missing
// file is created 0600 (its directory 0700 when that is missing too); a file that does not
// load is left alone. Prints one line per added host, or "nothing to import".
int importHostsCommand(const std::filesystem::path& hostsFile,
                       const std::filesystem::path& sshConfigFile, std::optional<HostTier> tier,
                       std::ostream& out, std::ostream& err);

}  // namespace vesk::app
