// vesk agents install and status on a scratch home and on a host over SFTP; what they write
// is read back by real JSON and TOML parsers.

#include "agents/AgentsCommands.hpp"
#include "ssh/SSHTestSupport.hpp"
#include "support/Support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using Kind = AgentDetector::Kind;
using test::readFile;
using test::TempDir;
using test::writeFile;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

Ran install(Kind kind, const AgentsOptions& options) {
  std::ostringstream out, err;
  const int status = agentsInstallCommand(kind, options, out, err);
  return {status, out.str(), err.str()};
}

Ran status(const AgentsOptions& options) {
  std::ostringstream out, err;
  const int code = agentsStatusCommand(options, out, err);
  return {code, out.str(), err.str()};
}

std::uint32_t modeOf(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The file as its agent would read it: JSON for Claude Code, TOML (python's tomllib) for the
// others, as a JSON value.
Json parsed(Kind kind, const fs::path& file) {
  if (kind == Kind::claudeCode) return Json::parse(readFile(file));
  const auto ran = test::runProcess(
      {"python3", "-c",
       "import tomllib,json,sys; print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))",
       file.string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  return ran.status == 0 ? Json::parse(ran.out) : Json();
}

// The commands of the hooks, by event, whatever the file's layout.
std::map<std::string, std::vector<std::string>> hookCommands(Kind kind, const Json& config) {
  std::map<std::string, std::vector<std::string>> commands;
  if (kind == Kind::kimi) {
    for (const auto& hook : config["hooks"]) {
      commands[hook["event"].get<std::string>()].push_back(hook["command"].get<std::string>());
    }
    return commands;
  }
  for (const auto& [event, entries] : config["hooks"].items()) {
    for (const auto& entry : entries) {
      for (const auto& hook : entry["hooks"]) {
        commands[event].push_back(hook["command"].get<std::string>());
      }
    }
  }
  return commands;
}

const fs::path& configOf(Kind kind) {
  static const fs::path claude = ".claude/settings.json", codex = ".codex/config.toml",
                        kimi = ".kimi-code/config.toml";
  return kind == Kind::claudeCode ? claude : kind == Kind::codex ? codex : kimi;
}

struct AgentCase {
  Kind kind;
  std::string existing;  // the person's own file
  std::string input;     // the event of the input hook
};

const AgentCase cases[] = {
    {Kind::claudeCode,
     "{\n  \"theme\": \"dark\",\n  \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", "
     "\"command\": \"echo mine\"}]}]}\n}\n",
     "Notification"},
    {Kind::codex, "model = \"o3\" # mine\n\n[profiles.fast]\nmodel = \"o4-mini\"\n",
     "PermissionRequest"},
    {Kind::kimi, "default_model = \"k2\"\n\n[models.k2]\nprovider = \"moonshot\"",
     "PermissionRequest"},
};

TEST(AgentsCommandsTest, InstallWritesHooksTheAgentReadsThenFindsThemThere) {
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(displayName(row.kind)));
    TempDir home;
    const auto file = home / configOf(row.kind).string();
    fs::create_directories(file.parent_path());
    writeFile(file, row.existing);
    ::chmod(file.c_str(), 0640);
    const AgentsOptions options{home.path(), std::nullopt, std::nullopt, {}};

    const auto first = install(row.kind, options);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_THAT(first.out, HasSubstr("hooks installed"));
    EXPECT_EQ(readFile(file.string() + ".vesk-backup"), row.existing);
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_EQ(modeOf(file.string() + ".vesk-backup"), 0640u);
    const auto config = parsed(row.kind, file);
    const auto commands = hookCommands(row.kind, config);
    ASSERT_EQ(commands.count("Stop"), 1u);
    EXPECT_THAT(commands.at("Stop").back(), HasSubstr("PelorandAgent=done"));
    ASSERT_EQ(commands.count(row.input), 1u);
    EXPECT_THAT(commands.at(row.input).back(), HasSubstr("PelorandAgent=input"));
    ASSERT_EQ(commands.count("UserPromptSubmit"), 1u);
    EXPECT_THAT(commands.at("UserPromptSubmit").back(), HasSubstr("vesk-prompt="));
    if (row.kind == Kind::claudeCode) {
      EXPECT_EQ(config["theme"], "dark");
      EXPECT_EQ(commands.at("Stop").front(), "echo mine") << "the person's hook stays first";
    } else {
      EXPECT_TRUE(readFile(file).starts_with(row.existing)) << "appended, the text kept";
    }

    const auto written = readFile(file);
    const auto again = install(row.kind, options);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("already"));
    EXPECT_EQ(readFile(file), written);
    EXPECT_EQ(readFile(file.string() + ".vesk-backup"), row.existing);

    // A home without the file: made, private, and read by the agent too.
    TempDir fresh;
    const auto made = install(row.kind, {fresh.path(), std::nullopt, std::nullopt, {}});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto newFile = fresh / configOf(row.kind).string();
    EXPECT_EQ(modeOf(newFile), 0600u);
    EXPECT_EQ(modeOf(newFile.parent_path()), 0700u);
    EXPECT_EQ(hookCommands(row.kind, parsed(row.kind, newFile)).size(), 3u);
    EXPECT_FALSE(fs::exists(newFile.string() + ".vesk-backup"));
    EXPECT_EQ(std::distance(fs::directory_iterator(newFile.parent_path()), {}), 1);
  }
}

TEST(AgentsCommandsTest, AConflictingOrBrokenFileIsLeftAlone) {
  const struct {
    Kind kind;
    std::string text;
    std::string says;
  } rows[] = {
      {Kind::claudeCode, "{\"hooks\": \"mine\"}", "\"hooks\" is not an object"},
      {Kind::claudeCode, "{\"hooks\": {\"Stop\": {\"command\": \"x\"}}}", "hooks.Stop"},
      {Kind::claudeCode, "[1, 2]", "not hold a JSON object"},
      {Kind::claudeCode, "{\"a\": ", "not valid JSON"},
      {Kind::codex, "hooks = []\nmodel = \"o3\"\n", "top-level `hooks`"},
      {Kind::codex, "model = \n", "not valid TOML: line 1"},
      {Kind::kimi, "hooks = \"mine\"\n", "top-level `hooks`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    TempDir home;
    const auto file = home / configOf(row.kind).string();
    fs::create_directories(file.parent_path());
    writeFile(file, row.text);
    const auto ran = install(row.kind, {home.path(), std::nullopt, std::nullopt, {}});
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.err.starts_with("vesk: ")) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(row.says));
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
    EXPECT_EQ(readFile(file), row.text);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);
    if (row.kind != Kind::claudeCode && row.says.starts_with("top")) {
      EXPECT_THAT(ran.out, HasSubstr("[[hooks")) << "the hooks to add by hand";
    }
  }
}

// The line of an agent in status, and the note lines under it.
std::string agentLines(const std::string& out, std::string_view agent) {
  std::istringstream lines(out);
  std::string line, found;
  while (std::getline(lines, line)) {
    if (line.starts_with(agent)) {
      found = line;
    } else if (!found.empty() && line.starts_with("  ")) {
      found += "\n" + line;
    } else if (!found.empty()) {
      break;
    }
  }
  return found;
}

TEST(AgentsCommandsTest, StatusTellsWhichAgentsHaveTheHooks) {
  TempDir home;
  const AgentsOptions options{home.path(), std::nullopt, std::nullopt, {}};
  ASSERT_EQ(install(Kind::claudeCode, options).status, 0);
  fs::create_directories(home / ".codex");
  writeFile(home / ".codex/config.toml", "hooks = 1\n");
  const auto ran = status(options);
  EXPECT_EQ(ran.status, 0) << ran.err;
  const auto claude = agentLines(ran.out, "Claude Code");
  const auto codex = agentLines(ran.out, "Codex");
  const auto kimi = agentLines(ran.out, "Kimi Code");
  EXPECT_THAT(ran.out, ::testing::StartsWith("Claude Code"));
  EXPECT_THAT(claude, HasSubstr(" installed"));
  EXPECT_THAT(codex, HasSubstr("conflict"));
  EXPECT_THAT(kimi, HasSubstr("not installed"));
  EXPECT_THAT(kimi, HasSubstr("no such file"));

  // Our Stop hook alone: outdated until installed again.
  writeFile(home / ".codex/config.toml",
            TomlHookAppend::joined(std::span(CodexNotifyHook::blocks()).first(1)) + "\n");
  EXPECT_THAT(status(options).out, HasSubstr("outdated"));
}

Ran registration(bool add, Kind kind, const AgentsOptions& options) {
  std::ostringstream out, err;
  const int code = add ? agentsRegisterCommand(kind, options, out, err)
                       : agentsUnregisterCommand(kind, options, out, err);
  return {code, out.str(), err.str()};
}

TEST(AgentsCommandsTest, RegisterWritesEachAgentsFilesAndUnregisterGivesThemBack) {
  TempDir home;
  AgentsOptions options{home.path(), std::nullopt, std::nullopt, {}};
  options.server = {"/usr/local/bin/vesk-mcp", "/run/app.sock", false};
  // Claude Code's own state and the hooks are there before; their modes stay.
  writeFile(home / ".claude.json", "{\n  \"numStartups\": 4\n}\n");
  ::chmod((home / ".claude.json").c_str(), 0600);
  ASSERT_EQ(install(Kind::claudeCode, options).status, 0);
  const auto settings = readFile(home / ".claude/settings.json");

  const auto first = registration(true, Kind::claudeCode, options);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("without asking you"));
  const auto state = Json::parse(readFile(home / ".claude.json"));
  EXPECT_EQ(state["numStartups"], 4);
  EXPECT_EQ(state["mcpServers"]["vesk"]["command"], "/usr/local/bin/vesk-mcp");
  EXPECT_EQ(state["mcpServers"]["vesk"]["env"]["VESK_MCP_SOCKET"], "/run/app.sock");
  EXPECT_EQ(Json::parse(readFile(home / ".claude/settings.json"))["permissions"]["allow"],
            Json::array({"mcp__vesk__*"}));
  EXPECT_EQ(modeOf(home / ".claude.json"), 0600u);
  EXPECT_EQ(readFile(home / ".claude.json.vesk-backup"), "{\n  \"numStartups\": 4\n}\n");
  EXPECT_EQ(agentLines(status(options).out, "Claude Code").find("not registered"),
            std::string::npos);
  EXPECT_EQ(agentLines(status(options).out, "Claude Code").find("asks"), std::string::npos);

  const auto claudeJson = readFile(home / ".claude.json");
  const auto again = registration(true, Kind::claudeCode, options);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("already registered"));
  EXPECT_EQ(readFile(home / ".claude.json"), claudeJson);

  const auto removed = registration(false, Kind::claudeCode, options);
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(readFile(home / ".claude.json"), "{\n  \"numStartups\": 4\n}\n");
  EXPECT_EQ(readFile(home / ".claude/settings.json"), settings);
  EXPECT_THAT(agentLines(status(options).out, "Claude Code"), HasSubstr("not registered"));

  // Registered with the agent's own question: status says Claude Code asks.
  auto asking = options;
  asking.server.agentAsks = true;
  ASSERT_EQ(registration(true, Kind::claudeCode, asking).status, 0);
  EXPECT_THAT(agentLines(status(options).out, "Claude Code"), HasSubstr("Claude Code asks"));
  ASSERT_EQ(registration(false, Kind::claudeCode, options).status, 0);
  EXPECT_EQ(readFile(home / ".claude.json"), "{\n  \"numStartups\": 4\n}\n");

  // A file in the way stops the whole registration: nothing is written anywhere.
  writeFile(home / ".claude/settings.json", "{\"permissions\": []}");
  const auto blocked = registration(true, Kind::claudeCode, options);
  EXPECT_EQ(blocked.status, 1);
  EXPECT_THAT(blocked.err, HasSubstr("settings.json not changed"));
  EXPECT_EQ(readFile(home / ".claude.json"), "{\n  \"numStartups\": 4\n}\n");

  // Every agent, fresh: made where the agent looks, and shown by status.
  for (const auto kind : {Kind::codex, Kind::gemini, Kind::kimi}) {
    SCOPED_TRACE(std::string(displayName(kind)));
    const auto ran = registration(true, kind, options);
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto file = home / std::string(relativePath(registrationFiles(kind).front()));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_THAT(agentLines(status(options).out, displayName(kind)), HasSubstr("registered"));
    EXPECT_EQ(registration(false, kind, options).status, 0);
    EXPECT_THAT(agentLines(status(options).out, displayName(kind)), HasSubstr("not registered"));
  }
  EXPECT_THAT(agentLines(status(options).out, "Gemini CLI"), HasSubstr("no hooks"));
}

TEST(AgentsCommandsTest, CodexHooksAreTrustedOnlyOnceCodexRecordedIt) {
  TempDir home;
  const AgentsOptions options{home.path(), std::nullopt, std::nullopt, {}};
  const auto installed = install(Kind::codex, options);
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_THAT(installed.out, HasSubstr("Hooks need review"));
  EXPECT_THAT(agentLines(status(options).out, "Codex"), HasSubstr("not trusted"));
  // What Codex's review screen writes when the person trusts all three.
  std::string config = readFile(home / ".codex/config.toml") + "\n[hooks.state]\n";
  for (const char* event : {"stop", "permission_request", "user_prompt_submit"}) {
    config += std::string("\n[hooks.state.\"") + (home / ".codex/config.toml").string() + ":" +
              event + ":0:0\"]\ntrusted_hash = \"sha256:0\"\n";
  }
  writeFile(home / ".codex/config.toml", config);
  const auto trusted = agentLines(status(options).out, "Codex");
  EXPECT_THAT(trusted, HasSubstr("hooks installed, trusted"));
  EXPECT_THAT(install(Kind::codex, options).out, ::testing::Not(HasSubstr("Hooks need review")));
}

TEST(AgentsCommandsTest, InstallsOnAHostOverSftp) {
  VESK_SHARED_SSHD(server);
  TempDir scratch;
  TempDir remoteHome;
  AgentsOptions options{scratch / "local-home",
                        server->user() + "@127.0.0.1:" + std::to_string(server->port()),
                        remoteHome.path().string(),
                        {}};
  options.hostOptions.hostsFile = scratch / "no-hosts.toml";
  options.hostOptions.sshConfigFile = scratch / "no-ssh-config";
  options.hostOptions.knownHostsPath = server->knownHosts().string();
  options.hostOptions.transport = test::quietOptions();
  options.hostOptions.transport.defaultKeyDirectory = server->userKey().parent_path();

  // No ~/.codex there: the agent is not installed, nothing is made.
  const auto missing = install(Kind::codex, options);
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("does not exist"));

  fs::create_directories(remoteHome / ".codex");
  const auto file = remoteHome / ".codex/config.toml";
  writeFile(file, "model = \"o3\"\n");
  ::chmod(file.c_str(), 0644);
  const auto first = install(Kind::codex, options);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(hookCommands(Kind::codex, parsed(Kind::codex, file)).size(), 3u);
  EXPECT_EQ(readFile(file.string() + ".vesk-backup"), "model = \"o3\"\n");
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_THAT(install(Kind::codex, options).out, HasSubstr("already"));
  EXPECT_THAT(status(options).out, HasSubstr("hooks installed"));
  EXPECT_FALSE(fs::exists(scratch / "local-home")) << "nothing done on this machine";

  // A private file stays private, its backup too; so does a mode the server's umask would
  // not give a new file.
  for (const auto mode : {0600u, 0664u}) {
    SCOPED_TRACE(mode);
    const auto kimi = remoteHome / ".kimi-code/config.toml";
    fs::create_directories(kimi.parent_path());
    writeFile(kimi, "secret = \"x\"\n");
    ::chmod(kimi.c_str(), mode);
    const auto written = install(Kind::kimi, options);
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(hookCommands(Kind::kimi, parsed(Kind::kimi, kimi)).size(), 3u);
    EXPECT_EQ(modeOf(kimi), mode);
    EXPECT_EQ(readFile(kimi.string() + ".vesk-backup"), "secret = \"x\"\n");
    EXPECT_EQ(modeOf(kimi.string() + ".vesk-backup"), mode);
  }
  // A file the agent has not made yet is private.
  fs::remove(remoteHome / ".claude/settings.json");
  fs::create_directories(remoteHome / ".claude");
  ASSERT_EQ(install(Kind::claudeCode, options).status, 0);
  EXPECT_EQ(modeOf(remoteHome / ".claude/settings.json"), 0600u);
}

}  // namespace
}  // namespace vesk::app
