// Where vesk keeps its files, after the XDG base directories.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vesk::app {

// $XDG_CONFIG_HOME/vesk (default ~/.config/vesk). Not created.
std::filesystem::path configDir();
// configDir() / "hosts.toml": the saved hosts.
std::filesystem::path defaultHostsPath();
// $XDG_STATE_HOME/vesk (default ~/.local/state/vesk). Not created.
std::filesystem::path stateDir();
// $XDG_RUNTIME_DIR/vesk, or ~/.cache/vesk/run where there is no runtime directory. Not
// created.
std::filesystem::path runtimeDir();
// The user's home directory ($HOME, else the password database).
std::filesystem::path homeDir();
// The name this process runs as (the password database, else $USER; empty when neither).
std::string localUserName();

// Creates `dir` and its missing parents; the last one is made 0700, and an existing one must
// be ours and not open to others (fixed to 0700 when it is ours). Fails with a one-line
// reason.
std::expected<void, std::string> ensurePrivateDir(const std::filesystem::path& dir);

}  // namespace vesk::app
