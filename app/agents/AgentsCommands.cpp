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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vesk::app {

namespace {

namespace fs = std::filesystem;
using Kind = AgentDetector::Kind;

// This goes after the whole file name, so ".claude/settings.json" is backed up as
// ".claude/settings.json.vesk-backup". The name has no counter or date, so a later change uses the
// same backup path again.
constexpr std::string_view backupSuffix = ".vesk-backup";

// What the agents ask of the person before they run what vesk wrote.
const std::string codexReview =
    "Codex runs new hooks only once you trust them: the next time codex starts, choose "
    "\"Trust all and continue\" on its \"Hooks need review\" screen.";
const std::string geminiFolderTrust =
    "Gemini CLI starts MCP servers only in folders you trust: it asks the first time it runs in "
    "a folder (without a terminal: gemini --skip-trust, or GEMINI_CLI_TRUST_WORKSPACE=true).";
const std::string kimiAsks =
    "Kimi Code asks before each call to vesk's tools in its terminal (\"Approve for this "
    "session\" stops that until it ends; kimi -p does not ask): it has no setting that lets "
    "a server's tools through. vesk serve decides, and asks you where its policy says so.";

// The file below the home directory: ".claude/settings.json" for "~/.claude/settings.json".
std::string relativeConfig(Kind kind) {
  // A kind without a configuration file gives an empty string here. Both callers ask
  // hasDeterministicHook before they use the result as a path.
  std::string_view file = configFile(kind).value_or("");
  // The "~/" has to go because the stores join the rest onto a home directory of their own, which
  // on a host is not this machine's.
  if (file.starts_with("~/")) file.remove_prefix(2);
  return std::string(file);
}

// Works on the text alone and writes nothing. A missing file and one with only white space both
// start from an empty object, since the parser would reject empty text. The ordered JSON type
// keeps the person's keys in their order when the file is written back.
ConfigPlan planClaude(const std::optional<std::string>& content) {
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  if (content && content->find_first_not_of(" \t\r\n") != std::string::npos) {
    try {
      settings = nlohmann::ordered_json::parse(*content);
    } catch (const nlohmann::json::parse_error& error) {
      std::string what = error.what();
      // The library's messages begin with a tag such as "[json.exception.parse_error.101] ";
      // cutting through the first "] " leaves "parse error at line ...", which is the part a
      // person can use.
      if (const auto cut = what.find("] "); cut != std::string::npos) what.erase(0, cut + 2);
      return {ConfigPlan::Unreadable{"not valid JSON: " + what}};
    }
  }
  // Text such as `[]` or `3` is valid JSON but has no keys to merge the hooks into.
  if (!settings.is_object()) return {ConfigPlan::Conflict{"it does not hold a JSON object"}};
  // The merge would replace a "hooks" of another type and pass over such events; the
  // person's values are theirs to fix, not ours to drop.
  if (settings.contains("hooks")) {
    const auto& hooks = settings["hooks"];
    if (!hooks.is_object()) return {ConfigPlan::Conflict{"its \"hooks\" is not an object"}};
    for (const char* event : {"Stop", "Notification", "UserPromptSubmit"}) {
      // An event that is not there is fine, as the merge can add it. The test must come before the
      // lookup below: `hooks` is const, and reading a missing key of a const object is undefined.
      if (!hooks.contains(event)) continue;
      const auto& entries = hooks[event];
      // An empty list passes. An empty object `{}` does not, although the loop below finds nothing
      // to object to in it, because the flag already starts as false.
      bool listOfObjects = entries.is_array();
      for (const auto& entry : entries) listOfObjects = listOfObjects && entry.is_object();
      if (!listOfObjects) {
        return {
            ConfigPlan::Conflict{std::string("its hooks.") + event + " is not a list of objects"}};
      }
    }
  }
  // No result from the merge means that the settings need no change, which both install and status
  // rely on.
  const auto merged = ClaudeNotifyHook::merge(settings);
  if (!merged) return {ConfigPlan::AlreadyPresent{}};
  // Indents by two spaces and leaves non-ASCII characters as they are. The replace handler
  // matters: with the default one, a string holding invalid UTF-8 would make dump throw instead of
  // writing a replacement character.
  return {ConfigPlan::Write{merged->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                            "\n"}};
}

// Any kind other than codex is merged as Kimi here, so a new agent with a TOML file needs its own
// branch.
ConfigPlan planToml(Kind kind, const std::optional<std::string>& content) {
  const std::string text = content.value_or("");
  // The parse only checks the syntax and its result is dropped. The merge gets the original text,
  // so the person's comments and layout do not go through a TOML writer.
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return {ConfigPlan::Unreadable{"not valid TOML: line " + std::to_string(where.line) +
                                   ", column " + std::to_string(where.column) + ": " +
                                   std::string(error.description())}};
  }
  const auto merged =
      kind == Kind::codex ? CodexNotifyHook::merge(text) : KimiNotifyHook::merge(text);
  // The merge answers with one of several alternatives. Write and AlreadyPresent are taken out
  // here, and what is left is reported as a conflict.
  if (const auto* write = std::get_if<TomlHookAppend::Write>(&merged)) {
    return {ConfigPlan::Write{write->text}};
  }
  if (std::holds_alternative<TomlHookAppend::AlreadyPresent>(merged)) {
    return {ConfigPlan::AlreadyPresent{}};
  }
  return {ConfigPlan::Conflict{
      "it has a top-level `hooks` key of its own, to which the hook tables cannot be added"}};
}

// Returns a reference, so the empty string has to be static to outlive the call. For Claude Code
// the result is empty, and the install command then prints no block to add by hand.
const std::string& hookSection(Kind kind) {
  static const std::string none;
  if (kind == Kind::codex) return CodexNotifyHook::hookBlock();
  if (kind == Kind::kimi) return KimiNotifyHook::hookBlock();
  return none;
}

// What a store found, kept so that replace can back up exactly the text the plan was made from. No
// content and empty content differ: without a file there is no backup and the new file gets mode
// 0600, while an empty file is backed up and keeps its mode.
struct ConfigRead {
  std::optional<std::string> content;  // nothing: no such file
  std::uint32_t mode = 0;
  // Set only by the remote store, whose replace refuses links. The local store follows a link
  // itself and reports false.
  bool symlink = false;
};

// Where the configuration files are: this machine's home directory or a host's.
class ConfigStore {
 public:
  // openStore hands out stores through a pointer to this base, so the destructor must be virtual
  // for the derived members, such as the remote connection, to be released.
  virtual ~ConfigStore() = default;
  // For messages only: the text has been through visibleText and may differ from the real path, so
  // it must not be used to open a file.
  virtual std::string shown(const std::string& relative) const = 0;
  // The path is relative to the home directory. A file that does not exist is a success with empty
  // content; an error means that its state could not be established, and callers then write
  // nothing.
  virtual std::expected<ConfigRead, std::string> read(const std::string& relative) = 0;
  // Backs up `old` beside the file (when there was one), then replaces the file with `text`.
  virtual std::expected<void, std::string> replace(const std::string& relative,
                                                   const ConfigRead& old,
                                                   std::string_view text) = 0;
  // Whether the agents there can start the program at this absolute path.
  virtual std::expected<void, std::string> hasProgram(const std::string& path) = 0;
};

std::expected<std::string, std::string> readLocal(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + visibleText(path.string()));
  std::ostringstream text;
  // For an empty file this sets the fail bit on `text`, not on `in`, so testing `text` afterwards
  // would wrongly report an empty file as unreadable.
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
    // stat follows links, so the type and mode are those of the file itself and not of a link to
    // it.
    if (::stat(path.c_str(), &info) != 0) {
      // A link whose target is gone also gives ENOENT. The second test makes that an error rather
      // than a missing file, so no plan is made to create a file in the link's place.
      if (errno == ENOENT && !fs::is_symlink(home_ / relative)) return ConfigRead{};
      return std::unexpected(shown(relative) + ": " + std::strerror(errno));
    }
    // Checked before opening, since opening a named pipe, for example, could block for ever.
    if (!S_ISREG(info.st_mode)) return std::unexpected(shown(relative) + " is not a regular file");
    auto text = readLocal(path);
    if (!text) return std::unexpected(text.error());
    // The mask drops the file type bits and keeps the permissions: 0100644 becomes 0644, which
    // replace can hand on as the mode of the new file.
    return ConfigRead{std::move(*text), info.st_mode & 07777u, false};
  }

  std::expected<void, std::string> replace(const std::string& relative, const ConfigRead& old,
                                           std::string_view text) override {
    // The resolved path is used for both writes below, so with a linked configuration the backup
    // lies beside the real file and not beside the link.
    const auto path = target(relative);
    if (auto made = makeParents(path.parent_path()); !made) return made;
    if (old.content) {
      // The backup comes first and a failure returns here, before the original is touched. It
      // takes the old mode, so a copy of a private file is no easier to read than the file was.
      auto backup = replaceFile(path.string() + std::string(backupSuffix), *old.content, old.mode);
      if (!backup) return backup;
    }
    return replaceFile(path, text, old.content ? old.mode : 0600);
  }

  // Nothing is left to check here: for a local registration the command comes from
  // installedVeskMcp, which has already tested that it can be executed.
  std::expected<void, std::string> hasProgram(const std::string&) override { return {}; }

 private:
  // A configuration kept elsewhere through a symbolic link (dotfiles) is changed there, so
  // the link stays.
  fs::path target(const std::string& relative) const {
    const auto path = home_ / relative;
    std::error_code error;
    if (fs::is_symlink(path, error)) {
      // canonical fails when the link's target does not exist; the path of the link itself is then
      // returned.
      auto resolved = fs::canonical(path, error);
      if (!error) return resolved;
    }
    return path;
  }

  // Missing directories are made private: an agent's settings may hold secrets.
  static std::expected<void, std::string> makeParents(const fs::path& dir) {
    std::error_code error;
    // Ends the recursion: an existing directory needs nothing, and an empty path is what remains
    // above a relative one.
    if (dir.empty() || fs::is_directory(dir, error)) return {};
    // Parents come first, as mkdir creates a single level. For "a/b" with neither present, "a" is
    // made by the inner call and "b" by this one.
    if (auto made = makeParents(dir.parent_path()); !made) return made;
    // EEXIST counts as success, because something else, such as the agent itself, may create the
    // directory between the test above and this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("cannot create " + visibleText(dir.string()) + ": " +
                             std::strerror(errno));
    }
    return {};
  }

  fs::path home_;
};

// Keeps the same contract over SFTP and owns the connection for as long as the store lives. It
// differs from the local store in two ways: it does not change a symbolic link, and it does not
// create missing directories.
class RemoteStore final : public ConfigStore {
 public:
  RemoteStore(std::unique_ptr<RemoteHost> remote, std::optional<std::string> home)
      : remote_(std::move(remote)), home_(std::move(home)) {}

  std::string shown(const std::string& relative) const override {
    // Gives, for example, "myhost:~/.claude/settings.json" when no home directory was named. The
    // "~" is for the reader only; the path sent to the server comes from at().
    return visibleText(remote_->name()) + ":" +
           visibleText(home_ ? SFTPPath::join(*home_, relative) : "~/" + relative);
  }

  std::expected<ConfigRead, std::string> read(const std::string& relative) override {
    const std::string path = at(relative);
    const auto& transport = remote_->transport();
    const auto entry = remote_->run(transport->stat(path));
    // There are two layers to the answer. An error in the outer one means the request failed; an
    // empty inner one means the host replied that there is no such file, which is no error here.
    if (!entry) return std::unexpected(shown(relative) + ": " + describe(entry.error()));
    if (!*entry) return ConfigRead{};
    if ((*entry)->kind == SFTPEntry::Kind::directory) {
      return std::unexpected(shown(relative) + " is a directory");
    }
    auto data = remote_->run(transport->download(path, {}));
    if (!data) return std::unexpected(shown(relative) + ": " + describe(data.error()));
    // A link is still read, so that status can report on it; the flag carried along is what makes
    // replace turn it down later.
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
    // Only a new file needs this check, since an existing one shows that its directory is there.
    // For ".claude/settings.json" it looks for ".claude", and its absence suggests that the agent
    // was never set up on the host.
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
    // As in the local store, a failed backup returns before the file itself is uploaded.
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

  // Turns down a missing path or a directory. A symbolic link passes without being followed.
  std::expected<void, std::string> hasProgram(const std::string& path) override {
    const auto entry = remote_->run(remote_->transport()->stat(path));
    if (!entry)
      return std::unexpected(visibleText(remote_->name()) + ": " + describe(entry.error()));
    if (!*entry || (*entry)->kind == SFTPEntry::Kind::directory) {
      return std::unexpected(visibleText(remote_->name()) + " has no " + visibleText(path) +
                             ": install vesk there first, where the agent runs");
    }
    return {};
  }

 private:
  // Without a known home directory the path stays relative, and the SFTP server resolves it from
  // the directory the session starts in, which is normally the user's home.
  std::string at(const std::string& relative) const {
    return home_ ? SFTPPath::join(*home_, relative) : relative;
  }

  std::unique_ptr<RemoteHost> remote_;
  std::optional<std::string> home_;
};

// The one place where local and remote part: the commands use only the interface from here on.
// With a host the connection is made now, so a login failure ends the command before anything is
// read.
std::expected<std::unique_ptr<ConfigStore>, std::string> openStore(const AgentsOptions& options) {
  if (!options.host) return std::make_unique<LocalStore>(options.home);
  auto remote = RemoteHost::connect(*options.host, options.hostOptions);
  if (!remote) return std::unexpected(remote.error());
  return std::make_unique<RemoteStore>(std::move(*remote), options.remoteHome);
}

// Returns the exit status, so that a caller can report and leave in one statement.
int failed(std::ostream& err, const std::string& reason) {
  err << "vesk: " << reason << '\n' << std::flush;
  return 1;
}

}  // namespace

// Decides from the text alone, without touching a file. Install carries the plan out, while status
// makes the same plan only to see whether anything would change, so the two cannot disagree about
// what counts as installed.
ConfigPlan planHookInstall(AgentDetector::Kind kind, const std::optional<std::string>& content) {
  return kind == Kind::claudeCode ? planClaude(content) : planToml(kind, content);
}

// The install command dereferences this result without a test and relies on its own list of
// allowed words. A word added to that list must be added here too.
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

  // The order is read, plan, replace, and the only write is the replace near the end. The branches
  // before it leave the file as it was.
  auto old = (*store)->read(relative);
  if (!old) return failed(err, old.error());
  const auto plan = planHookInstall(kind, old->content);
  if (std::holds_alternative<ConfigPlan::AlreadyPresent>(plan.value)) {
    out << name << ": the hooks are already in " << shown << "\n";
    // Having the hooks in the file is not enough for Codex, which runs only trusted ones. With 3
    // hooks of ours and 1 trusted, 1 < 3 prints the reminder again; with 3 of 3 it stays silent.
    if (const auto trust = codexHookTrust(*old->content);
        kind == Kind::codex && trust && trust->trusted < trust->ours) {
      out << codexReview << "\n";
    }
    return 0;
  }
  if (const auto* conflict = std::get_if<ConfigPlan::Conflict>(&plan.value)) {
    // The block to copy goes to `out` and the reason to `err`, so the block can be redirected on
    // its own. Claude Code has no such block and gets the reason alone.
    if (!hookSection(kind).empty()) {
      out << "Add these to " << shown << " by hand, merged with its own hooks:\n\n"
          << hookSection(kind) << "\n";
    }
    return failed(err, shown + " not changed: " + conflict->reason);
  }
  if (const auto* unreadable = std::get_if<ConfigPlan::Unreadable>(&plan.value)) {
    return failed(err, shown + " not changed: " + unreadable->reason);
  }
  // The other three results the planners return have left the function above, so std::get finds a
  // Write here and does not throw.
  const auto& text = std::get<ConfigPlan::Write>(plan.value).text;
  if (auto replaced = (*store)->replace(relative, *old, text); !replaced) {
    return failed(err, replaced.error());
  }
  out << name << ": hooks installed in " << shown;
  if (old->content) out << " (the old file is " << shown << backupSuffix << ")";
  out << "\n";
  if (kind == Kind::codex) out << codexReview << "\n";
  return 0;
}

namespace {

// What the agent asks of the person once vesk-mcp is registered, for the line after register.
std::vector<std::string> registerNotes(Kind kind, const McpServer& server) {
  const std::string vouch =
      "; vesk serve decides, and asks you where its policy says so (--agent-asks keeps the "
      "agent's own question)";
  // There is no default case, so a compiler can warn when a new kind has no notes.
  switch (kind) {
    case Kind::claudeCode:
      if (server.agentAsks) return {"Claude Code asks you before each call to vesk's tools."};
      return {"Claude Code calls vesk's tools (list_hosts, ssh_run) without asking you" + vouch +
              "."};
    case Kind::codex:
      if (server.agentAsks) return {"Codex asks you before each call to vesk's tools."};
      return {
          "Codex calls vesk's tools without asking you (default_tools_approval_mode = "
          "\"approve\")" +
          vouch + "."};
    case Kind::gemini:
      return {server.agentAsks
                  ? "Gemini CLI asks you before each call to vesk's tools."
                  : "Gemini CLI calls vesk's tools without asking you (trust: true)" + vouch + ".",
              geminiFolderTrust};
    // The answer does not depend on agentAsks, because Kimi Code has no setting that could turn
    // its question off.
    case Kind::kimi:
      return {kimiAsks};
    case Kind::aider:
      break;
  }
  return {};
}

bool isWrite(const ConfigPlan& plan) {
  return std::holds_alternative<ConfigPlan::Write>(plan.value);
}

// The reason a plan cannot be carried out, if any.
std::optional<std::string> blocked(const ConfigPlan& plan) {
  if (const auto* conflict = std::get_if<ConfigPlan::Conflict>(&plan.value))
    return conflict->reason;
  if (const auto* unreadable = std::get_if<ConfigPlan::Unreadable>(&plan.value)) {
    return unreadable->reason;
  }
  return std::nullopt;
}

// Plans every file of `kind` first and writes only when none is in the way.
int changeRegistration(Kind kind, const AgentsOptions& options, bool add, std::ostream& out,
                       std::ostream& err) {
  const auto files = registrationFiles(kind);
  if (files.empty()) return failed(err, std::string(displayName(kind)) + " takes no MCP server");
  auto store = openStore(options);
  if (!store) return failed(err, store.error());
  if (add) {
    // Only registering needs the program. Unregistering must still work after it has been removed.
    if (auto found = (*store)->hasProgram(options.server.command); !found) {
      return failed(err, found.error());
    }
  }
  // Keeps each plan together with the text it was made from, so the second loop backs up and
  // replaces without reading again.
  struct Step {
    std::string relative;
    ConfigRead old;
    ConfigPlan plan;
  };
  std::vector<Step> steps;
  for (const auto file : files) {
    Step step{std::string(relativePath(file)), {}, {}};
    auto old = (*store)->read(step.relative);
    if (!old) return failed(err, old.error());
    step.old = std::move(*old);
    step.plan = add ? planRegister(file, step.old.content, options.server)
                    : planUnregister(file, step.old.content);
    // Leaves before any write, so when the second of two files is in the way the first one is not
    // changed either.
    if (const auto reason = blocked(step.plan)) {
      return failed(err, (*store)->shown(step.relative) + " not changed: " + *reason);
    }
    steps.push_back(std::move(step));
  }

  const std::string name(displayName(kind));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const std::string shown = (*store)->shown(step.relative);
    // The index is valid for both lists: the loop above adds exactly one step for each file, in
    // the same order, or returns.
    const bool permissions = files[i] == RegistrationFile::claudePermissions;
    if (!isWrite(step.plan)) {
      // An unchanged permissions file is passed over in silence; the line about the registration
      // itself already tells the person where things stand.
      if (!permissions) {
        out << name << ": "
            << (add ? "vesk-mcp is already registered in " : "vesk-mcp is not registered in ")
            << shown << "\n";
      }
      continue;
    }
    if (auto replaced = (*store)->replace(step.relative, step.old,
                                          std::get<ConfigPlan::Write>(step.plan.value).text);
        !replaced) {
      return failed(err, replaced.error());
    }
    out << name << ": ";
    if (permissions) {
      // Writing this file does not always mean allowing. Registering with --agent-asks takes the
      // rule away just as unregistering does, so only registering without the flag reports the
      // tools as allowed.
      out << (add && !options.server.agentAsks ? "vesk's tools allowed ("
                                               : "allow rule taken away (")
          << claudeAllowRule << ") in " << shown;
    } else if (add) {
      out << "vesk-mcp registered in " << shown << ", started as "
          << visibleText(options.server.command);
      if (options.server.socket)
        out << " with VESK_MCP_SOCKET=" << visibleText(*options.server.socket);
    } else {
      out << "vesk-mcp unregistered from " << shown;
    }
    if (step.old.content) out << " (the old file is " << shown << backupSuffix << ")";
    out << "\n";
  }
  // Printed even when no file had to change, as the notes describe how the agent behaves now and
  // not what was written.
  if (add) {
    for (const auto& note : registerNotes(kind, options.server)) out << note << "\n";
  }
  return 0;
}

// One cell of the status table, with the lines to be printed below the agent's row.
struct Column {
  std::string state;
  std::vector<std::string> notes;
};

Column registrationColumn(Kind kind, ConfigStore& store) {
  // The first file alone decides the state, so the list must not be empty. Status asks only about
  // the four agents that register accepts.
  const auto files = registrationFiles(kind);
  const std::string relative(relativePath(files.front()));
  auto read = store.read(relative);
  if (!read) return {"unreadable", {read.error()}};
  const auto state = registrationState(files.front(), read->content);
  if (const auto* other = std::get_if<RegistrationState::Other>(&state.value)) {
    return {"conflict", {store.shown(relative) + ": " + other->reason}};
  }
  if (std::holds_alternative<RegistrationState::Absent>(state.value)) return {"not registered", {}};
  Column column{"registered", {}};
  if (kind == Kind::gemini) column.notes.push_back(geminiFolderTrust);
  if (kind == Kind::claudeCode) {
    const std::string settings(relativePath(RegistrationFile::claudePermissions));
    const auto allow = store.read(settings);
    // Uses the planner as a probe: with agentAsks false it would add the allow rule, so
    // AlreadyPresent means that the rule is there. Any other plan leads to the note. Nothing is
    // written, and if the settings cannot be read the note is left out.
    McpServer lets{std::get<RegistrationState::Registered>(state.value).command, {}, false};
    if (allow &&
        !std::holds_alternative<ConfigPlan::AlreadyPresent>(
            planRegister(RegistrationFile::claudePermissions, allow->content, lets).value)) {
      column.notes.push_back("Claude Code asks before each call to vesk's tools (no " +
                             std::string(claudeAllowRule) + " in " + store.shown(settings) + ")");
    }
  }
  return column;
}

// Runs the install plan without carrying it out and translates its result into a state. An
// unreadable file becomes a state as well, so one bad configuration does not hide the other
// agents.
Column hookColumn(Kind kind, ConfigStore& store) {
  if (!hasDeterministicHook(kind)) return {"no hooks", {}};
  const std::string relative = relativeConfig(kind);
  auto read = store.read(relative);
  if (!read) return {"hooks unreadable", {read.error()}};
  if (!read->content) return {"hooks not installed", {store.shown(relative) + ": no such file"}};
  const auto plan = planHookInstall(kind, read->content);
  if (const auto* conflict = std::get_if<ConfigPlan::Conflict>(&plan.value)) {
    return {"hooks in conflict", {store.shown(relative) + ": " + conflict->reason}};
  }
  if (const auto* unreadable = std::get_if<ConfigPlan::Unreadable>(&plan.value)) {
    return {"hooks unreadable", {store.shown(relative) + ": " + unreadable->reason}};
  }
  // The plan would change something, which has two causes. If our marker is already in the text,
  // hooks are there but differ from what would be written now; without it they were never added.
  if (isWrite(plan)) {
    if (read->content->find(ClaudeNotifyHook::ownMarker) != std::string::npos) {
      return {"hooks outdated", {"install again to update them"}};
    }
    return {"hooks not installed", {}};
  }
  if (kind == Kind::codex) {
    const auto trust = codexHookTrust(*read->content);
    if (trust && trust->trusted < trust->ours)
      return {"hooks installed, not trusted", {codexReview}};
    return {"hooks installed, trusted", {}};
  }
  return {"hooks installed", {}};
}

}  // namespace

int agentsRegisterCommand(AgentDetector::Kind kind, const AgentsOptions& options, std::ostream& out,
                          std::ostream& err) {
  return changeRegistration(kind, options, true, out, err);
}

int agentsUnregisterCommand(AgentDetector::Kind kind, const AgentsOptions& options,
                            std::ostream& out, std::ostream& err) {
  return changeRegistration(kind, options, false, out, err);
}

// Uses one store for all agents, so a host is connected to once. Trouble with a single file shows
// up in its row and the status stays 0; only a store that cannot be opened returns 1.
int agentsStatusCommand(const AgentsOptions& options, std::ostream& out, std::ostream& err) {
  auto store = openStore(options);
  if (!store) return failed(err, store.error());
  for (const auto kind : {Kind::claudeCode, Kind::codex, Kind::kimi, Kind::gemini}) {
    const auto registration = registrationColumn(kind, **store);
    const auto hooks = hookColumn(kind, **store);
    // setw holds for the next item only and is therefore repeated, while left stays in force. The
    // notes below are indented by the 12 columns of the name and the 2 spaces after it, which puts
    // them under the state.
    out << std::left << std::setw(12) << displayName(kind) << "  " << std::setw(16)
        << registration.state << "  " << hooks.state << "\n";
    for (const auto* column : {&registration, &hooks}) {
      for (const auto& note : column->notes) out << "              " << note << "\n";
    }
  }
  return 0;
}

// Looks beside the running program first, so that a vesk in a private directory registers its own
// companion rather than another one found on PATH. The link in /proc names the real executable,
// however it was started.
std::expected<std::string, std::string> installedVeskMcp() {
  std::error_code error;
  const auto self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = self.parent_path() / "vesk-mcp";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view dirs(path);
    while (!dirs.empty()) {
      const auto colon = dirs.find(':');
      // For "/usr/bin:/bin" this takes "/usr/bin" and the next line leaves "/bin". On the last
      // entry colon is npos, so substr takes the rest and the view becomes empty, which ends the
      // loop.
      const fs::path dir(dirs.substr(0, colon));
      dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
      // An empty entry in PATH stands for the current directory. It and relative ones are skipped
      // because the path is stored in a configuration file, and the agent may start the program
      // from somewhere else.
      if (dir.empty() || dir.is_relative()) continue;
      const auto candidate = dir / "vesk-mcp";
      // Both tests are needed: a directory that may be entered passes the X_OK check too.
      if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate.string();
      }
    }
  }
  return std::unexpected(
      "vesk-mcp is neither beside this vesk nor on PATH; install vesk (it installs both)");
}

// Only declares the commands; the work happens in callbacks during parsing. They write the exit
// status through the reference, so `status` must outlive the parse.
void addAgentsCommands(CLI::App& app, int& status) {
  struct Args {
    std::string agent;
    std::string host;
    LoginOptions login = defaultLoginOptions();
    bool agentAsks = false;
  };
  // The parser stores option values here after this function has returned, so each callback shares
  // ownership. The subcommands can share one set of values, as a single run selects exactly one of
  // them.
  auto args = std::make_shared<Args>();
  // A function rather than a value: the arguments are filled in only by parsing, so the options
  // have to be built when a callback runs.
  const auto options = [args] {
    AgentsOptions o{homeDir(), std::nullopt, std::nullopt, defaultHostOptions(), {}};
    if (!args->host.empty()) o.host = args->host;
    // Assigns only the LoginOptions part of the host options; the other fields keep what
    // defaultHostOptions gave them.
    static_cast<LoginOptions&>(o.hostOptions) = args->login;
    // A variable that is set but empty counts as not set, so no empty socket path is written into
    // a configuration.
    if (const char* socket = std::getenv("VESK_MCP_SOCKET"); socket && *socket) {
      o.server.socket = socket;
    }
    o.server.agentAsks = args->agentAsks;
    return o;
  };
  const auto hostOptions = [args](CLI::App* command, const std::string& hostHelp) {
    command->add_option("--host", args->host,
                        hostHelp + ": a saved host, an ~/.ssh/config alias or [user@]host[:port]");
    addLoginOptions(*command, args->login);
  };

  auto* agents = app.add_subcommand(
      "agents",
      "The coding agents' registration of vesk-mcp, and their notification hooks, which tell "
      "vesk connect when an agent finished or needs you");
  agents->require_subcommand(1);

  auto* registerCommand = agents->add_subcommand(
      "register",
      "Register vesk-mcp in the agent's user-level configuration (a backup stays beside each "
      "file it changes), here or on --host, where the agent runs");
  // The list of words is also what lets the callback dereference parseRegisterAgent without a
  // test.
  registerCommand->add_option("AGENT", args->agent, "claude, codex, gemini or kimi")
      ->required()
      ->check(CLI::IsMember({"claude", "codex", "gemini", "kimi"}));
  registerCommand->add_flag(
      "--agent-asks", args->agentAsks,
      "Keep the agent's own question before each call to vesk's tools (vesk serve still "
      "decides)");
  hostOptions(registerCommand, "Register on this host over SFTP");
  registerCommand->final_callback([args, options, &status] {
    auto o = options();
    if (!o.host) {
      auto found = installedVeskMcp();
      if (!found) {
        status = failed(std::cerr, found.error());
        return;
      }
      o.server.command = *found;
    } else {
      // The same installation on the host as here.
      auto found = installedVeskMcp();
      // On a host the path found here is only an assumption, with a fixed one in its place when
      // vesk-mcp is not installed on this machine. That is why a miss is no error: hasProgram
      // looks for the path on the host before anything is written.
      o.server.command = found ? *found : "/usr/local/bin/vesk-mcp";
    }
    status = agentsRegisterCommand(*parseRegisterAgent(args->agent), o, std::cout, std::cerr);
  });

  auto* unregisterCommand =
      agents->add_subcommand("unregister", "Take away what register wrote, here or on --host");
  unregisterCommand->add_option("AGENT", args->agent, "claude, codex, gemini or kimi")
      ->required()
      ->check(CLI::IsMember({"claude", "codex", "gemini", "kimi"}));
  hostOptions(unregisterCommand, "Unregister on this host over SFTP");
  unregisterCommand->final_callback([args, options, &status] {
    status =
        agentsUnregisterCommand(*parseRegisterAgent(args->agent), options(), std::cout, std::cerr);
  });

  auto* install = agents->add_subcommand(
      "install",
      "Add the hooks to the agent's configuration file (a backup stays beside it), here or on "
      "--host, where the agent runs");
  // Gemini is missing here on purpose of the check: parseHookAgent does not know the word, and the
  // callback dereferences its result.
  install->add_option("AGENT", args->agent, "claude, codex or kimi")
      ->required()
      ->check(CLI::IsMember({"claude", "codex", "kimi"}));
  hostOptions(install, "Install on this host over SFTP");
  install->final_callback([args, options, &status] {
    status = agentsInstallCommand(*parseHookAgent(args->agent), options(), std::cout, std::cerr);
  });

  auto* statusCommand = agents->add_subcommand(
      "status", "Which agents have vesk-mcp registered and the hooks installed, here or on --host");
  hostOptions(statusCommand, "Look on this host over SFTP");
  statusCommand->final_callback(
      [options, &status] { status = agentsStatusCommand(options(), std::cout, std::cerr); });
}

}  // namespace vesk::app
