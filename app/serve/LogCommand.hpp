// `vesk log`: the audit log read back, newest requests last, as a table or as stored; and
// `vesk log --verify`, which walks its chain of line hashes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>

namespace vesk::app {

// The last `lastN` requests of `auditFile`, oldest first, as a table on `out` (a request that
// ran shows its two lines as one row); with `json`, its last `lastN` well-formed lines as
// stored. Reads the file from its end, so a long log is not loaded whole. Logs written before
// requests had two lines read as they did. A missing or empty log says so and succeeds;
// malformed lines are skipped with a note on `err`. 0 success, 1 when the file cannot be read.
int logCommand(const std::filesystem::path& auditFile, std::size_t lastN, bool json,
               std::ostream& out, std::ostream& err);

// Checks that every line carries the hash of the line before it (the first line that of an
// empty log). Says so on `out` and returns 0, or names on `err` the first line that does not
// follow and returns 1 (also when the file cannot be read). Lines from before the chain, at
// the start of a log, are counted and said to be unchecked.
int verifyLogCommand(const std::filesystem::path& auditFile, std::ostream& out, std::ostream& err);

}  // namespace vesk::app
