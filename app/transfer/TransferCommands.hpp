// `vesk put FILE... HOST:PATH` and `vesk get HOST:PATH... [DEST]`: files and, with -r,
// directories to and from a host over SFTP, as scp users expect them, with a progress bar per
// file on a terminal and one line per file otherwise. Each command is a function over parsed
// options writing to the given streams and returning the exit status (0 done, 1 failed with
// one line "vesk: ..." on `err`).
#pragma once

#include "hosts/RemoteHost.hpp"
#include "transfer/ProgressView.hpp"
#include <vesk/core/SFTPPath.hpp>

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app {

// "HOST:PATH", HOST as resolveHost reads it; a port goes before a second colon
// ("user@web:2222:/srv"), an IPv6 address in brackets. Nothing when there is no colon after
// the host.
struct RemotePlace {
  std::string host;
  std::string path;  // as written, possibly empty
  bool operator==(const RemotePlace&) const = default;
};
std::optional<RemotePlace> parseRemotePlace(std::string_view text);

// The path to ask the SFTP server for: "" and "~" are the login directory ("."), "~/x" is
// "x" (the server resolves relative paths from there); others unchanged.
std::string sftpPath(std::string_view path);

// What put and get share. The policy applies to each file whose name is taken at the
// destination; the default, overwrite, is scp's, so running a finished transfer again sends
// the same file again rather than a copy under a new name.
struct TransferSettings {
  SFTPPath::Collision collision = SFTPPath::Collision::overwrite;
  bool recursive = false;  // -r: directories and everything below them
  bool preserve = false;   // -p: permission bits, modification and access times kept exactly
  // A lost connection is tried again, and the transfer resumed, for this long.
  std::chrono::milliseconds giveUpAfter = std::chrono::minutes(5);
};

struct PutOptions {
  std::vector<std::filesystem::path> files;
  std::string target;  // HOST:PATH, a directory or (for one file) the new name
  TransferSettings settings;
};

struct GetOptions {
  std::vector<std::string> sources;                  // HOST:PATH...
  std::optional<std::filesystem::path> destination;  // a directory or (one file) a name; "."
  TransferSettings settings;
};

// Sends the files (and with -r the directories) one after another. Into the remote PATH when
// it is a directory; else, for one source, under that name. A new file gets the local file's
// permission bits, masked by the server's umask (as scp); an existing one keeps its own, so an
// overwrite never widens them; -p sets the local bits and times exactly. Each file is written
// beside its destination and renamed into place, so a cut never leaves a partial file; running
// the command again continues the part, once it is known to be a prefix of the local file as
// it is now (a line says when it is not, and the file starts again). A connection lost on the
// way is made again and the transfer resumed, within giveUpAfter. Every source is checked
// before connecting; the first failure stops the run.
int putCommand(const PutOptions& options, const HostOptions& hosts, TransferOutput& output);

// Fetches the remote files (and with -r directories) into DEST, likewise: a new file gets the
// remote bits less the local umask, an existing one keeps its own, -p keeps bits and times.
int getCommand(const GetOptions& options, const HostOptions& hosts, TransferOutput& output);

// Registers `put` and `get`; the one that runs sets `status`.
void addTransferCommands(CLI::App& app, int& status);

}  // namespace vesk::app
