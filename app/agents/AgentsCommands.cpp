// `vesk agents`: the hooks in the coding agents' own configuration files, here or on a host.

#include "agents/AgentsCommands.hpp"

#include "common/Files.hpp"
#include "common/Paths.hpp"
#include "common/VisibleText.hpp"
#include "hosts/HostsFile.hpp"
#include <vesk/core/SFTPPath.hpp>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <sys/stat.h>

namespace vesk::app {

namespace {

namespace fs = std::filesystem;
using Kind = AgentDetector::Kind;

constexpr std::array<Kind, 3> hookAgents{Kind::claudeCode, Kind::codex, Kind::kimi};
constexpr std::string_view backupSuffix = ".vesk-backup";

// The file below the home directory: ".claude/settings.json" for "~/.claude/settings.json".
std::string relativeConfig(Kind kind) {
  std::string_view file = configFile(kind).value_or("");
  if (file.starts_with("~/")) file.remove_prefix(2);
  return std::string(file);
}

HookPlan planClaude(const std::optional<std::string>& content) {
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  if (content && content->find_first_not_of(" \t\r\n") != std::string::npos) {
    try {
      settings = nlohmann::ordered_json::parse(*content);
    } catch (const nlohmann::json::parse_error& error) {
      std::string what = error.what();
      if (const auto cut = what.find("] "); cut != std::string::npos) what.erase(0, cut + 2);
      return {HookPlan::Unreadable{"not valid JSON: " + what}};
    }
  }
  if (!settings.is_object()) return {HookPlan::Conflict{"it does not hold a JSON object"}};
  // The merge would replace a "hooks" of another type and pass over such events; the
  // person's values are theirs to fix, not ours to drop.
  if (settings.contains("hooks")) {
    const auto& hooks = settings["hooks"];
    if (!hooks.is_object()) return {HookPlan::Conflict{"its \"hooks\" is not an object"}};
    for (const char* event : {"Stop", "Notification", "UserPromptSubmit"}) {
      if (!hooks.contains(event)) continue;
      const auto& entries = hooks[event];
      bool listOfObjects = entries.is_array();
      for (const auto& entry : entries) listOfObjects = listOfObjects && entry.is_object();
      if (!listOfObjects) {
        return {
            HookPlan::Conflict{std::string("its hooks.") + event + " is not a list of objects"}};
      }
    }
  }
  const auto merged = ClaudeNotifyHook::merge(settings);
  if (!merged) return {HookPlan::AlreadyPresent{}};
  return {HookPlan::Write{merged->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                          "\n"}};
}

HookPlan planToml(Kind kind, const std::optional<std::string>& content) {
  const std::string text = content.value_or("");
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return {HookPlan::Unreadable{"not valid TOML: line " + std::to_string(where.line) +
                                 ", column " + std::to_string(where.column) + ": " +
                                 std::string(error.description())}};
  }
  const auto merged =
      kind == Kind::codex ? CodexNotifyHook::merge(text) : KimiNotifyHook::merge(text);
  if (const auto* write = std::get_if<TomlHookAppend::Write>(&merged)) {
    return {HookPlan::Write{write->text}};
  }
  if (std::holds_alternative<TomlHookAppend::AlreadyPresent>(merged)) {
    return {HookPlan::AlreadyPresent{}};
  }
  return {HookPlan::Conflict{
      "it has a top-level `hooks` key of its own, to which the hook tables cannot be added"}};
}

const std::string& hookSection(Kind kind) {
  static const std::string none;
  if (kind == Kind::codex) return CodexNotifyHook::hookBlock();
  if (kind == Kind::kimi) return KimiNotifyHook::hookBlock();
  return none;
}

struct ConfigRead {
  std::optional<std::string> content;  // nothing: no such file
  std::uint32_t mode = 0;
  bool symlink = false;
};

// Where the configuration files are: this machine's home directory or a host's.
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  virtual std::string shown(const std::string& relative) const = 0;
  virtual std::expected<ConfigRead, std::string> read(const std::string& relative) = 0;
  // Backs up `old` beside the file (when there was one), then replaces the file with `text`.
  virtual std::expected<void, std::string> replace(const std::string& relative,
                                                   const ConfigRead& old,
                                                   std::string_view text) = 0;
};

std::expected<std::string, std::string> readLocal(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + visibleText(path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + visibleText(path.string()));
  return text.str();
}

class LocalStore final : public ConfigStore {
 public:
  explicit LocalStore(fs::path home) : home_(std::move(home)) {}

  std::string shown(const std::string& relative) const override {
    return visibleText((home_ / relative).string());
  }

  std::expected<ConfigRead, std::string> read(const std::string& relative) override {
    const auto path = target(relative);
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
      if (errno == ENOENT && !fs::is_symlink(home_ / relative)) return ConfigRead{};
      return std::unexpected(shown(relative) + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) return std::unexpected(shown(relative) + " is not a regular file");
    auto text = readLocal(path);
    if (!text) return std::unexpected(text.error());
    return ConfigRead{std::move(*text), info.st_mode & 07777u, false};
  }

  std::expected<void, std::string> replace(const std::string& relative, const ConfigRead& old,
                                           std::string_view text) override {
    const auto path = target(relative);
    if (auto made = makeParents(path.parent_path()); !made) return made;
    if (old.content) {
      auto backup = replaceFile(path.string() + std::string(backupSuffix), *old.content, old.mode);
      if (!backup) return backup;
    }
    return replaceFile(path, text, old.content ? old.mode : 0600);
  }

 private:
  // A configuration kept elsewhere through a symbolic link (dotfiles) is changed there, so
  // the link stays.
  fs::path target(const std::string& relative) const {
    const auto path = home_ / relative;
    std::error_code error;
    if (fs::is_symlink(path, error)) {
      auto resolved = fs::canonical(path, error);
      if (!error) return resolved;
    }
    return path;
  }

  // Missing directories are made private: an agent's settings may hold secrets.
  static std::expected<void, std::string> makeParents(const fs::path& dir) {
    std::error_code error;
    if (dir.empty() || fs::is_directory(dir, error)) return {};
    if (auto made = makeParents(dir.parent_path()); !made) return made;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("cannot create " + visibleText(dir.string()) + ": " +
                             std::strerror(errno));
    }
    return {};
  }

  fs::path home_;
};

class RemoteStore final : public ConfigStore {
 public:
  RemoteStore(std::unique_ptr<RemoteHost> remote, std::optional<std::string> home)
      : remote_(std::move(remote)), home_(std::move(home)) {}

  std::string shown(const std::string& relative) const override {
    return visibleText(remote_->name()) + ":" +
           visibleText(home_ ? SFTPPath::join(*home_, relative) : "~/" + relative);
  }

  std::expected<ConfigRead, std::string> read(const std::string& relative) override {
    const std::string path = at(relative);
    const auto& transport = remote_->transport();
    const auto entry = remote_->run(transport->stat(path));
    if (!entry) return std::unexpected(shown(relative) + ": " + describe(entry.error()));
    if (!*entry) return ConfigRead{};
    if ((*entry)->kind == SFTPEntry::Kind::directory) {
      return std::unexpected(shown(relative) + " is a directory");
    }
    auto data = remote_->run(transport->download(path, {}));
    if (!data) return std::unexpected(shown(relative) + ": " + describe(data.error()));
    return ConfigRead{std::string(data->begin(), data->end()), (*entry)->mode,
                      (*entry)->kind == SFTPEntry::Kind::symlink};
  }

  std::expected<void, std::string> replace(const std::string& relative, const ConfigRead& old,
                                           std::string_view text) override {
    const auto& transport = remote_->transport();
    // An upload renames a new file over the path: it would replace a link with a file.
    if (old.symlink) {
      return std::unexpected(
          shown(relative) + " is a symbolic link, which an SFTP upload would replace; not changed");
    }
    const std::string path = at(relative);
    if (!old.content) {
      const std::string dir(SFTPPath::parent(relative));
      const auto parent = remote_->run(transport->stat(at(dir)));
      if (!parent) return std::unexpected(shown(dir) + ": " + describe(parent.error()));
      if (!*parent) {
        return std::unexpected(shown(dir) + " does not exist (is the agent installed there?)");
      }
    }
    // The backup and the new file keep the file's mode; a new file is private, as here.
    const std::uint32_t mode = old.content ? old.mode : 0600;
    if (old.content) {
      auto backup = remote_->run(transport->uploadWithMode(
          Bytes(old.content->begin(), old.content->end()), path + std::string(backupSuffix), mode));
      if (!backup) {
        return std::unexpected(shown(relative + std::string(backupSuffix)) + ": " +
                               describe(backup.error()));
      }
    }
    auto written =
        remote_->run(transport->uploadWithMode(Bytes(text.begin(), text.end()), path, mode));
    if (!written) return std::unexpected(shown(relative) + ": " + describe(written.error()));
    return {};
  }

 private:
  std::string at(const std::string& relative) const {
    return home_ ? SFTPPath::join(*home_, relative) : relative;
  }

  std::unique_ptr<RemoteHost> remote_;
  std::optional<std::string> home_;
};

std::expected<std::unique_ptr<ConfigStore>, std::string> openStore(const AgentsOptions& options) {
  if (!options.host) return std::make_unique<LocalStore>(options.home);
  auto remote = RemoteHost::connect(*options.host, options.hostOptions);
  if (!remote) return std::unexpected(remote.error());
  return std::make_unique<RemoteStore>(std::move(*remote), options.remoteHome);
}

int failed(std::ostream& err, const std::string& reason) {
  err << "vesk: " << reason << '\n' << std::flush;
  return 1;
}

}  // namespace

HookPlan planHookInstall(AgentDetector::Kind kind, const std::optional<std::string>& content) {
  return kind == Kind::claudeCode ? planClaude(content) : planToml(kind, content);
}

std::optional<AgentDetector::Kind> parseHookAgent(std::string_view word) {
  if (word == "claude") return Kind::claudeCode;
  if (word == "codex") return Kind::codex;
  if (word == "kimi") return Kind::kimi;
  return std::nullopt;
}

int agentsInstallCommand(AgentDetector::Kind kind, const AgentsOptions& options, std::ostream& out,
                         std::ostream& err) {
  if (!hasDeterministicHook(kind)) {
    return failed(err, std::string(displayName(kind)) + " has no hooks to install");
  }
  auto store = openStore(options);
  if (!store) return failed(err, store.error());
  const std::string relative = relativeConfig(kind);
  const std::string shown = (*store)->shown(relative);
  const std::string name(displayName(kind));

  auto old = (*store)->read(relative);
  if (!old) return failed(err, old.error());
  const auto plan = planHookInstall(kind, old->content);
  if (std::holds_alternative<HookPlan::AlreadyPresent>(plan.value)) {
    out << name << ": the hooks are already in " << shown << "\n";
    return 0;
  }
  if (const auto* conflict = std::get_if<HookPlan::Conflict>(&plan.value)) {
    if (!hookSection(kind).empty()) {
      out << "Add these to " << shown << " by hand, merged with its own hooks:\n\n"
          << hookSection(kind) << "\n";
    }
    return failed(err, shown + " not changed: " + conflict->reason);
  }
  if (const auto* unreadable = std::get_if<HookPlan::Unreadable>(&plan.value)) {
    return failed(err, shown + " not changed: " + unreadable->reason);
  }
  const auto& text = std::get<HookPlan::Write>(plan.value).text;
  if (auto replaced = (*store)->replace(relative, *old, text); !replaced) {
    return failed(err, replaced.error());
  }
  out << name << ": hooks installed in " << shown;
  if (old->content) out << " (the old file is " << shown << backupSuffix << ")";
  out << "\n";
  return 0;
}

int agentsStatusCommand(const AgentsOptions& options, std::ostream& out, std::ostream& err) {
  auto store = openStore(options);
  if (!store) return failed(err, store.error());
  for (const auto kind : hookAgents) {
    const std::string relative = relativeConfig(kind);
    std::string state;
    std::string note;
    if (auto read = (*store)->read(relative); !read) {
      state = "unreadable";
      note = read.error();
    } else if (!read->content) {
      state = "not installed";
      note = "(no such file)";
    } else {
      const auto plan = planHookInstall(kind, read->content);
      if (std::holds_alternative<HookPlan::AlreadyPresent>(plan.value)) {
        state = "installed";
      } else if (const auto* conflict = std::get_if<HookPlan::Conflict>(&plan.value)) {
        state = "conflict";
        note = conflict->reason;
      } else if (const auto* unreadable = std::get_if<HookPlan::Unreadable>(&plan.value)) {
        state = "unreadable";
        note = unreadable->reason;
      } else if (read->content->find(ClaudeNotifyHook::ownMarker) != std::string::npos) {
        state = "outdated";
        note = "(install again to update)";
      } else {
        state = "not installed";
      }
    }
    out << std::left << std::setw(12) << displayName(kind) << "  " << std::setw(14) << state
        << (*store)->shown(relative);
    if (!note.empty()) out << "  " << note;
    out << "\n";
  }
  return 0;
}

void addAgentsCommands(CLI::App& app, int& status) {
  struct Args {
    std::string agent;
    std::string host;
    LoginOptions login = defaultLoginOptions();
  };
  auto args = std::make_shared<Args>();
  const auto options = [args] {
    AgentsOptions o{homeDir(), std::nullopt, std::nullopt, defaultHostOptions()};
    if (!args->host.empty()) o.host = args->host;
    static_cast<LoginOptions&>(o.hostOptions) = args->login;
    return o;
  };

  auto* agents = app.add_subcommand(
      "agents",
      "The coding agents' notification hooks, which tell vesk connect when an agent finished "
      "or needs you");
  agents->require_subcommand(1);

  auto* install = agents->add_subcommand(
      "install",
      "Add the hooks to the agent's configuration file (a backup stays beside it), here or on "
      "--host, where the agent runs");
  install->add_option("AGENT", args->agent, "claude, codex or kimi")
      ->required()
      ->check(CLI::IsMember({"claude", "codex", "kimi"}));
  install->add_option("--host", args->host,
                      "Install on this host over SFTP: a saved host, an ~/.ssh/config alias or "
                      "[user@]host[:port]");
  addLoginOptions(*install, args->login);
  install->final_callback([args, options, &status] {
    status = agentsInstallCommand(*parseHookAgent(args->agent), options(), std::cout, std::cerr);
  });

  auto* statusCommand =
      agents->add_subcommand("status", "Which agents have the hooks, here or on --host");
  statusCommand->add_option("--host", args->host,
                            "Look on this host over SFTP: a saved host, an ~/.ssh/config alias "
                            "or [user@]host[:port]");
  addLoginOptions(*statusCommand, args->login);
  statusCommand->final_callback(
      [options, &status] { status = agentsStatusCommand(options(), std::cout, std::cerr); });
}

}  // namespace vesk::app
