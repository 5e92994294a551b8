// `vesk put FILE... HOST:DIR` and `vesk get HOST:PATH [DEST]`: files to and from a host over
// SFTP, with a progress bar per file on a terminal and one line per file otherwise. Each
// command is a function over parsed options writing to the given streams and returning the
// exit status (0 done, 1 failed with one line "vesk: ..." on `err`).
#pragma once

#include "hosts/RemoteHost.hpp"
#include <vesk/core/SFTPPath.hpp>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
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

// Where the progress goes.
struct TransferOutput {
  std::ostream& out;
  std::ostream& err;
  bool terminal = false;  // redraw one bar per file in place; otherwise a line per file
  int width = 80;         // columns of the terminal
  // Also given every progress report, after it is shown.
  std::function<void(std::string_view name, double fraction)> observe;
};

struct PutOptions {
  std::vector<std::filesystem::path> files;
  std::string target;  // HOST:DIR
  SFTPPath::Collision collision = SFTPPath::Collision::rename;
};

struct GetOptions {
  std::string source;                                // HOST:PATH
  std::optional<std::filesystem::path> destination;  // a directory or a file; default "."
  SFTPPath::Collision collision = SFTPPath::Collision::rename;
};

// Sends the regular files one after another into DIR on the host, each under the collision
// policy against what DIR holds at that moment (earlier files of the run included). The
// transport resumes a file whose earlier upload was cut, so running the same command again
// continues where it stopped. Every file is checked before connecting; the first failure
// stops the run.
int putCommand(const PutOptions& options, const HostOptions& hosts, TransferOutput& output);

// Fetches one remote file into DEST (into it when it is a directory) under the collision
// policy against the local directory. It is written to DEST + SFTPPath::partSuffix beside it
// and renamed into place once complete, so a cut transfer never leaves a partial DEST; the
// side file stays, and running the same command again continues it. Memory stays bounded
// whatever the size. An existing file keeps its mode; a new one gets 0666 less the umask.
int getCommand(const GetOptions& options, const HostOptions& hosts, TransferOutput& output);

// Registers `put` and `get`; the one that runs sets `status`.
void addTransferCommands(CLI::App& app, int& status);

}  // namespace vesk::app
