// The non-overridable floor under the agent command policy, and the normalised form of a
// command that the classifier, the floor and rule patterns all compare against.

#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vesk::CommandSafety {

// Lower case (full Unicode lower-casing; bytes that are not UTF-8 read as U+FFFD), runs of
// blank, tab, line feed and carriage return collapsed into one blank, none at either end.
// Other white space is kept as it is. Total: never fails.
std::string normalize(std::string_view command);

// Fragments of catastrophic commands, lower case, in the order they are tried. Built once,
// safely against concurrent first use; read-only afterwards.
std::span<const std::string> hardBlock();

// True when the normalised command contains any `hardBlock` entry as a plain substring,
// anywhere (no word boundaries, no parsing). Pure, total and thread-safe.
bool isBlockedByTable(std::string_view command);

// The floor: `isBlockedByTable`, and by purpose what a shell would run when it reads the
// command (ShellWords), through quotes, wrappers, substitutions, `sh -c`, here-documents, and
// the aliases, functions and literal variables the line defines:
// - the root or a home directory destroyed by any tool (rm -r, find -delete or -exec rm,
//   xargs rm, rsync --delete, git clean, tar --remove-files, mv, inline rmtree), also
//   relative after `cd /` or `cd ~`;
// - a disk written (/dev/sd*, nvme*, mapper/* ...) by a redirection, tee, cp or dd, or wiped
//   (mkfs, mke2fs, mkswap, shred, blkdiscard, wipefs, sgdisk -Z, pvremove, mdadm
//   --zero-superblock, zpool destroy);
// - the machine stopped (shutdown, reboot, halt, poweroff, systemctl/loginctl poweroff ...,
//   isolating a rescue target, init 0/1/6, /proc/sysrq-trigger, kill of 1 or -1);
// - fork bombs by shape, and endless loops that start background jobs;
// - chmod, chown, chgrp or chattr recursive over the root or a home directory;
// - for a program named by an expansion or a pattern, any program it could be.
// Everything the table blocks stays blocked. Pure, total and thread-safe.
bool isBlocked(std::string_view command);

}  // namespace vesk::CommandSafety
