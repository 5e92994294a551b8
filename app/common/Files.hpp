// Local files as every command handles them: read whole with a bound, written all the way,
// replaced atomically with their mode kept, and checked before their content is trusted.
// Failures are one line naming the file, for "vesk: ..." messages.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vesk::app {

// Writes all of `bytes` to `fd`, retrying after interruptions and waiting while a
// non-blocking descriptor is full; on failure, the errno.
std::expected<void, int> writeAll(int fd, std::string_view bytes) noexcept;

// The content of the regular file at `path` (a link is followed), at most `maxBytes`. Opened
// without blocking, so a FIFO in its place cannot hang the caller; it is refused.
std::expected<std::string, std::string> readFile(const std::filesystem::path& path,
                                                 std::size_t maxBytes);

// As readFile, but a missing file is nothing rather than a failure.
std::expected<std::optional<std::string>, std::string> readFileIfPresent(
    const std::filesystem::path& path, std::size_t maxBytes);

// Makes a rename in `dir` durable.
void syncDirectory(const std::filesystem::path& dir) noexcept;

// Replaces `path` with `data`: written beside it with exactly `mode` (permission bits),
// flushed, then renamed over it and the rename flushed, so a reader sees the old content or
// the new, never a part, and a crash leaves one of them.
std::expected<void, std::string> replaceFile(const std::filesystem::path& path,
                                             std::string_view data, mode_t mode);

// The bits a new file gets here: 0666 less the umask.
mode_t newFileMode() noexcept;

// Whether a file's last component may be a symbolic link.
enum class Links { follow, refuse };

// As readFileIfPresent, for a file whose content decides what runs unasked (the saved hosts,
// stored approvals), judged as OpenSSH judges its configuration: refused when it is not a
// regular file, is owned by someone other than us or root, or is writable by group or
// others; or when a directory holding it (as named, and after links) could be written by
// others, unless it is sticky like /tmp, since they could replace the file. With
// Links::refuse, a symbolic link in the file's place is refused too (vesk writes that file
// itself, so a link there was put by someone else). The checks and the read are on one open
// descriptor. The reason starts "refusing PATH: ".
std::expected<std::optional<std::string>, std::string> readTrustedFile(
    const std::filesystem::path& path, std::size_t maxBytes, Links links = Links::follow);

}  // namespace vesk::app
