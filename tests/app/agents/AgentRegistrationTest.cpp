// The registration merges of vesk-mcp for each agent, read back by real JSON and TOML parsers:
// a fresh file, one with other servers and comments, one whose vesk entry is someone else's,
// a broken one; twice in a row; and unregister giving back the text it started from.

#include "agents/AgentRegistration.hpp"
#include "agents/JsonEdit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <array>
#include <sstream>

namespace vesk::app {
namespace {

using File = RegistrationFile;
using Json = nlohmann::json;
using ::testing::HasSubstr;

const McpServer server{"/usr/local/bin/vesk-mcp", std::nullopt, false};

// A plan that is not a write is recorded as a failure and gives an empty string, so the caller
// goes on; parsing that string as JSON then throws.
std::string written(const ConfigPlan& plan) {
  const auto* write = std::get_if<ConfigPlan::Write>(&plan.value);
  EXPECT_NE(write, nullptr) << "not a write: index " << plan.value.index();
  return write ? write->text : "";
}

// The whole file as the agent reads it, as JSON (TOML through toml++).
Json read(File file, const std::string& text) {
  // Comments are accepted for the Gemini file alone, so one written into a strict JSON file makes
  // the parse throw.
  if (file != File::codexConfig)
    return Json::parse(text, nullptr, true, file == File::geminiSettings);
  std::ostringstream json;
  json << toml::json_formatter(toml::parse(text));
  return Json::parse(json.str());
}

// Claude's server entry holds type, args and env even when there is nothing in them, while the
// others get env only with a socket. agentAsks does not alter Claude's entry: that choice lives in
// the separate claudePermissions file, tested further down.
Json wantedEntry(File file, const McpServer& s) {
  Json entry{{"command", s.command}};
  if (file == File::claudeServers) {
    entry = {{"type", "stdio"},
             {"command", s.command},
             {"args", Json::array()},
             {"env", Json::object()}};
    if (s.socket) entry["env"]["VESK_MCP_SOCKET"] = *s.socket;
    return entry;
  }
  if (s.socket) entry["env"] = {{"VESK_MCP_SOCKET", *s.socket}};
  if (file == File::codexConfig && !s.agentAsks) entry["default_tools_approval_mode"] = "approve";
  if (file == File::geminiSettings && !s.agentAsks) entry["trust"] = true;
  return entry;
}

// A missing entry comes back as null, which equals no wantedEntry, so the comparison fails
// plainly. The contains checks matter because operator[] on a const object must not be given a
// missing key.
Json entryIn(File file, const Json& config) {
  const char* list = file == File::codexConfig ? "mcp_servers" : "mcpServers";
  return config.contains(list) && config[list].contains("vesk") ? config[list]["vesk"] : Json();
}

// One row per agent format, used by the tests that loop over files. others must already hold the
// server list, as a test erases vesk from it and compares the rest.
struct AgentFile {
  File file;
  std::string others;    // other servers, and comments where the format has them
  std::string otherKey;  // how the others' server is reached in the parsed file
  std::string foreign;   // a vesk entry that runs something else
  std::string broken;
  std::string kept;  // text that stays byte for byte: comments, number forms
};

// The number 1.50 would come back as 1.5 from a parse and dump, so finding it unchanged shows that
// the text was edited in place. The last row's kept text stops after git's object, since the new
// entry goes in before the closing braces.
const AgentFile files[] = {
    {File::claudeServers,
     "{\n  \"numStartups\": 3,\n  \"mcpServers\": {\n    \"git\": {\"command\": \"git-mcp\"}\n  "
     "},\n"
     "  \"tipsHistory\": {\"x\": 1.50}\n}\n",
     "git", "{\"mcpServers\": {\"vesk\": {\"command\": \"npx\", \"args\": [\"vesk\"]}}}",
     "{\"mcpServers\": {", "\"tipsHistory\": {\"x\": 1.50}"},
    {File::codexConfig,
     "model = \"o3\" # mine\n\n# servers I use\n[mcp_servers.git]\ncommand = \"git-mcp\"\n", "git",
     "[mcp_servers.vesk]\ncommand = \"vesk-proxy\"\n", "[mcp_servers.vesk\n",
     "model = \"o3\" # mine\n\n# servers I use\n"},
    {File::geminiSettings,
     "{\n  // my theme\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    /* the repo */\n    "
     "\"git\": {\"command\": \"git-mcp\"}\n  }\n}\n",
     "git", "{\"mcpServers\": {\"vesk\": {\"url\": \"http://x\"}}}", "{\"theme\": dark}",
     "/* the repo */\n    \"git\": {\"command\": \"git-mcp\"}"},
    {File::kimiServers, "{\"mcpServers\": {\"git\": {\"command\": \"git-mcp\"}}}", "git",
     "{\"mcpServers\": {\"vesk\": {\"command\": \"/opt/other/vesk\"}}}", "{\"mcpServers\": []",
     "{\"mcpServers\": {\"git\": {\"command\": \"git-mcp\"}"},
};

// nullopt means there is no file yet. Unregistering leaves a document with nothing in it, not the
// absence of one; after that AlreadyPresent means that nothing needs to change, for an empty
// document and for a missing file alike.
TEST(AgentRegistrationTest, AFreshFileGetsTheEntryOnceAndUnregisterEmptiesIt) {
  for (const auto& row : files) {
    SCOPED_TRACE(std::string(relativePath(row.file)));
    const auto text = written(planRegister(row.file, std::nullopt, server));
    EXPECT_EQ(entryIn(row.file, read(row.file, text)), wantedEntry(row.file, server));
    EXPECT_EQ(planRegister(row.file, text, server), ConfigPlan{ConfigPlan::AlreadyPresent{}});
    EXPECT_TRUE(text.ends_with('\n'));

    const auto removed = written(planUnregister(row.file, text));
    EXPECT_TRUE(read(row.file, removed).empty()) << removed;
    EXPECT_EQ(planUnregister(row.file, removed), ConfigPlan{ConfigPlan::AlreadyPresent{}});
    EXPECT_EQ(planUnregister(row.file, std::nullopt), ConfigPlan{ConfigPlan::AlreadyPresent{}});
  }
}

TEST(AgentRegistrationTest, OtherServersAndCommentsStayAndUnregisterGivesTheTextBack) {
  const McpServer withSocket{"/opt/vesk/bin/vesk-mcp", "/run/user/1/app.sock", false};
  for (const auto& row : files) {
    SCOPED_TRACE(std::string(relativePath(row.file)));
    const auto before = read(row.file, row.others);
    const auto text = written(planRegister(row.file, row.others, withSocket));
    auto after = read(row.file, text);
    EXPECT_EQ(entryIn(row.file, after), wantedEntry(row.file, withSocket));
    const char* list = row.file == File::codexConfig ? "mcp_servers" : "mcpServers";
    after[list].erase("vesk");
    EXPECT_EQ(after, before) << "everything else as it was";
    // Checked on the raw text, because the parsed comparison above cannot see comments, spacing or
    // number forms.
    EXPECT_THAT(text, HasSubstr(row.kept));

    EXPECT_EQ(planRegister(row.file, text, withSocket), ConfigPlan{ConfigPlan::AlreadyPresent{}});
    // Compared byte for byte, so unregister must also take back the commas and line breaks that
    // register added.
    EXPECT_EQ(written(planUnregister(row.file, text)), row.others);
  }
}

TEST(AgentRegistrationTest, AnotherVeskEntryOrABrokenFileIsLeftAlone) {
  for (const auto& row : files) {
    SCOPED_TRACE(std::string(relativePath(row.file)));
    const auto conflict = planRegister(row.file, row.foreign, server);
    ASSERT_TRUE(std::holds_alternative<ConfigPlan::Conflict>(conflict.value));
    EXPECT_THAT(std::get<ConfigPlan::Conflict>(conflict.value).reason, HasSubstr("vesk"));
    EXPECT_TRUE(
        std::holds_alternative<ConfigPlan::Conflict>(planUnregister(row.file, row.foreign).value));
    EXPECT_TRUE(std::holds_alternative<RegistrationState::Other>(
        registrationState(row.file, row.foreign).value));

    // Broken syntax is Unreadable; a file that parses but holds a foreign entry or a container of
    // the wrong type is a Conflict.
    EXPECT_TRUE(std::holds_alternative<ConfigPlan::Unreadable>(
        planRegister(row.file, row.broken, server).value));
    EXPECT_TRUE(
        std::holds_alternative<ConfigPlan::Unreadable>(planUnregister(row.file, row.broken).value));
  }
  // Containers of the wrong type are the person's to fix.
  EXPECT_TRUE(std::holds_alternative<ConfigPlan::Conflict>(
      planRegister(File::kimiServers, "{\"mcpServers\": []}", server).value));
  EXPECT_TRUE(std::holds_alternative<ConfigPlan::Conflict>(
      planRegister(File::codexConfig, "mcp_servers = 1\n", server).value));
  EXPECT_TRUE(std::holds_alternative<ConfigPlan::Conflict>(
      planRegister(File::claudeServers, "[]", server).value));
}

// moved differs from server in path, socket and agentAsks, so the second registration has to
// replace the command, add the socket to env and drop any approval key. Unregistering must still
// give back the text from before the first one.
TEST(AgentRegistrationTest, AnEntryOfVesksOwnIsBroughtUpToDate) {
  const McpServer moved{"/home/me/.local/bin/vesk-mcp", "/tmp/s.sock", true};
  for (const auto& row : files) {
    SCOPED_TRACE(std::string(relativePath(row.file)));
    const auto first = written(planRegister(row.file, row.others, server));
    const auto second = written(planRegister(row.file, first, moved));
    EXPECT_EQ(entryIn(row.file, read(row.file, second)), wantedEntry(row.file, moved));
    EXPECT_EQ(registrationState(row.file, second),
              RegistrationState{RegistrationState::Registered{moved.command}});
    EXPECT_EQ(written(planUnregister(row.file, second)), row.others);
  }
  // Codex's entry written by hand is not vesk's to rewrite, unless it already says the same.
  const std::string byHand = "[mcp_servers.vesk]\ncommand = \"/usr/local/bin/vesk-mcp\"\n";
  EXPECT_TRUE(std::holds_alternative<ConfigPlan::Conflict>(
      planRegister(File::codexConfig, byHand, server).value));
  // With agentAsks true the wanted Codex entry is the command alone, which is what byHand says;
  // for server it would also need default_tools_approval_mode, hence the conflict above.
  EXPECT_EQ(planRegister(File::codexConfig, byHand, {server.command, std::nullopt, true}),
            ConfigPlan{ConfigPlan::AlreadyPresent{}});
  EXPECT_TRUE(std::holds_alternative<ConfigPlan::Conflict>(
      planUnregister(File::codexConfig, byHand).value));
  // A key the person appended to vesk's table would fall to the top level once vesk's lines
  // went: refused rather than changed.
  const auto appended =
      written(planRegister(File::codexConfig, "", server)) + "tool_timeout_sec = 600\n";
  EXPECT_TRUE(std::holds_alternative<ConfigPlan::Conflict>(
      planUnregister(File::codexConfig, appended).value));
}

TEST(AgentRegistrationTest, ClaudeCodeAllowsVesksToolsUnlessItIsToAsk) {
  // The deduced return type is a value, so the list is copied out before the temporary document is
  // gone. A missing key yields null, which equals no expected array.
  const auto rules = [](const std::string& text) {
    return Json::parse(text)["permissions"]["allow"];
  };
  const std::string mine =
      "{\n  \"permissions\": {\n    \"allow\": [\"Bash(ls)\"],\n    \"deny\": []\n  },\n"
      "  \"hooks\": {}\n}\n";
  const auto text = written(planRegister(File::claudePermissions, mine, server));
  EXPECT_EQ(rules(text), Json::array({"Bash(ls)", "mcp__vesk__*"}));
  EXPECT_EQ(Json::parse(text)["permissions"]["deny"], Json::array());
  EXPECT_EQ(planRegister(File::claudePermissions, text, server),
            ConfigPlan{ConfigPlan::AlreadyPresent{}});
  // Compared as parsed values, so the layout of the list may change here; the settings case
  // further down demands the exact text.
  EXPECT_EQ(Json::parse(written(planUnregister(File::claudePermissions, text))), Json::parse(mine));

  // Asking: the rule goes (or is never written).
  const McpServer asks{server.command, std::nullopt, true};
  EXPECT_EQ(rules(written(planRegister(File::claudePermissions, text, asks))),
            Json::array({"Bash(ls)"}));
  EXPECT_EQ(planRegister(File::claudePermissions, std::nullopt, asks),
            ConfigPlan{ConfigPlan::AlreadyPresent{}});

  // Made from nothing and taken back to nothing; another file's own values refused.
  const std::string settings = "{\n  \"model\": \"opus\"\n}\n";
  const auto added = written(planRegister(File::claudePermissions, settings, server));
  EXPECT_EQ(rules(added), Json::array({"mcp__vesk__*"}));
  // Register had to create permissions and allow, so unregister must remove those containers as
  // well as the rule.
  EXPECT_EQ(written(planUnregister(File::claudePermissions, added)), settings);
  EXPECT_TRUE(std::holds_alternative<ConfigPlan::Conflict>(
      planRegister(File::claudePermissions, "{\"permissions\": {\"allow\": \"x\"}}", server)
          .value));
  EXPECT_TRUE(std::holds_alternative<ConfigPlan::Unreadable>(
      planRegister(File::claudePermissions, "{,}", server).value));
}

// HookTrust holds the trusted count, then the number of vesk hooks found. hookBlock defines three,
// and each state record, keyed by config path and event, adds one to the first number: no records
// give 0 of 3, stop and permission_request give 2, user_prompt_submit makes 3.
TEST(AgentRegistrationTest, CodexHookTrustCountsTheRecordsOfVesksHooks) {
  const std::string hooks = std::string(CodexNotifyHook::hookBlock()) + "\n";
  EXPECT_EQ(codexHookTrust(hooks), (HookTrust{0, 3}));
  const std::string trusted =
      hooks +
      "\n[hooks.state]\n\n[hooks.state.\"/h/.codex/config.toml:stop:0:0\"]\n"
      "trusted_hash = "
      "\"sha256:1\"\n\n[hooks.state.\"/h/.codex/config.toml:permission_request:0:0\"]\n"
      "trusted_hash = \"sha256:2\"\n";
  EXPECT_EQ(codexHookTrust(trusted), (HookTrust{2, 3}));
  EXPECT_EQ(
      codexHookTrust(trusted + "\n[hooks.state.\"/h/.codex/config.toml:user_prompt_submit:0:0\"]\n"
                               "trusted_hash = \"sha256:3\"\n"),
      (HookTrust{3, 3}));
  EXPECT_EQ(codexHookTrust("model = 1\n"), (HookTrust{0, 0}));
  // Text that is not TOML has no count at all, unlike a readable file without hooks, which gives 0
  // of 0.
  EXPECT_EQ(codexHookTrust("model = \n"), std::nullopt);
}

TEST(JsonEditTest, ChangesOnlyTheMemberAndKeepsTheLayout) {
  const std::array path{std::string("a"), std::string("b")};
  // Empty text becomes a document ending in a line feed, but "{}" had none and gets none. A
  // one-line object stays on one line, and tab indentation is carried on. The "}" inside a string
  // must not be taken for the end of a, and a comment inside a stays. In the last row the whole
  // array goes, with the inner b, which is not at the path.
  const struct {
    std::string text;
    std::string set;  // with a.b = 1
  } rows[] = {
      {"", "{\n  \"a\": {\n    \"b\": 1\n  }\n}\n"},
      {"{}", "{\n  \"a\": {\n    \"b\": 1\n  }\n}"},
      {"{\"x\": 1}", "{\"x\": 1, \"a\": {\"b\":1}}"},
      {"{\n\t\"x\": 1\n}", "{\n\t\"x\": 1,\n\t\"a\": {\n\t\t\"b\": 1\n\t}\n}"},
      {"{\n  \"a\": {\"b\": 2, \"c\": \"}\"}\n}", "{\n  \"a\": {\"b\": 1, \"c\": \"}\"}\n}"},
      {"{\n  \"a\": { // note\n  }\n}", "{\n  \"a\": {\n    \"b\": 1 // note\n  }\n}"},
      {"{ /* a */ \"a\": {\"b\": [1, {\"b\": 3}]}}", "{ /* a */ \"a\": {\"b\": 1}}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto set = JsonEdit::set(row.text, path, 1);
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, row.set);
    EXPECT_EQ(Json::parse(*set, nullptr, true, true)["a"]["b"], 1);
  }
  // A member cannot be set inside an array or a number, so the edit is refused rather than
  // overwriting that value.
  EXPECT_EQ(JsonEdit::set("[1]", path, 1), std::nullopt);
  EXPECT_EQ(JsonEdit::set("{\"a\": 3}", path, 1), std::nullopt);
  // Removing a first or a last member takes the neighbouring comma with it. An emptied parent
  // stays as {}, and a path that is not there returns the text unchanged, not nullopt.
  EXPECT_EQ(JsonEdit::remove("{\"a\": {\"b\": 1, \"c\": 2}}", path), "{\"a\": {\"c\": 2}}");
  EXPECT_EQ(JsonEdit::remove("{\"a\": {\"c\": 2, \"b\": 1}}", path), "{\"a\": {\"c\": 2}}");
  EXPECT_EQ(JsonEdit::remove("{\"a\": {\"b\": 1}}", path), "{\"a\": {}}");
  EXPECT_EQ(JsonEdit::remove("{\"x\": 1}", path), "{\"x\": 1}");
}

}  // namespace
}  // namespace vesk::app
