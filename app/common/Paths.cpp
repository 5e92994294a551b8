// Where vesk keeps its files.

#include "common/Paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vesk::app {

namespace {

// An XDG variable counts only when it holds an absolute path, as the base-directory rules say.
std::filesystem::path xdg(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // XDG_CONFIG_HOME=/data gives /data/vesk for configDir(), while "data", an empty value or an
  // unset variable all give ~/.config/vesk.
  if (value != nullptr && value[0] == '/') return value;
  return homeDir() / fallback;
}

}  // namespace

std::filesystem::path homeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset.
  if (home != nullptr && home[0] != '\0') return home;
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

std::string localUserName() {
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r stores the strings in this buffer, so the name is copied into the result before the
  // buffer goes. An entry too large for it makes the call fail, and $USER is used.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  const char* user = std::getenv("USER");
  return user != nullptr ? user : "";
}

std::filesystem::path configDir() { return xdg("XDG_CONFIG_HOME", ".config") / "vesk"; }

std::filesystem::path defaultHostsPath() { return configDir() / "hosts.toml"; }

std::filesystem::path stateDir() { return xdg("XDG_STATE_HOME", ".local/state") / "vesk"; }

std::filesystem::path runtimeDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "vesk";
  return homeDir() / ".cache/vesk/run";
}

std::expected<void, std::string> ensurePrivateDir(const std::filesystem::path& dir) {
  std::error_code error;
  // The error is not examined here: a parent that could not be made shows up as a failing mkdir
  // below.
  std::filesystem::create_directories(dir.parent_path(), error);
  // Created with 0700 at once, so the directory is never open to others in between. One that
  // exists already goes on to the checks.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  // lstat does not follow a symbolic link, so a link in place of the directory is refused even
  // when it points to one.
  struct stat info{};
  if (::lstat(dir.c_str(), &info) != 0) {
    return std::unexpected("cannot read " + dir.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(dir.string() + " is not a directory");
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(dir.string() + " belongs to another user");
  }
  // Mode 0755 leaves 055 after the mask and is tightened; 0700 leaves 0 and needs no chmod.
  // Ownership is settled first.
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected("cannot make " + dir.string() + " private: " + std::strerror(errno));
  }
  return {};
}

}  // namespace vesk::app
