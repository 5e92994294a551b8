/*
 * Works out what a coding agent's configuration file would become, from its content alone, without
 * reading or writing files. The plan functions pick a JSON, permission-rule or TOML routine by
 * file. Each routine parses the content, checks that a vesk entry present really starts vesk-mcp,
 * edits the original text, and separately builds the value that text should parse to. Only when
 * the edited text reads back as that value does it become a Write; otherwise the plan is a
 * Conflict. State queries share the same parsing and ownership checks, so they agree with the
 * plans on whose entry it is.
 */
#include "agents/AgentRegistration.hpp"

#include "agents/JsonEdit.hpp"

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <expected>
#include <filesystem>
#include <vector>

namespace vesk::app {

namespace {

using Kind = AgentDetector::Kind;
using Json = nlohmann::ordered_json;
using File = RegistrationFile;

const std::string servers = "mcpServers";
const std::string vesk(serverName);

// An entry that starts a program named vesk-mcp is vesk's, wherever it was installed.
bool runsVeskMcp(const std::string& command) {
  // The whole string is taken as a path and only its last part counts: /opt/bin/vesk-mcp passes,
  // while a command with arguments after the name does not.
  return std::filesystem::path(command).filename() == "vesk-mcp";
}

// ---- JSON files ----

bool allowsComments(File file) { return file == File::geminiSettings; }

// The text is what gets edited, so that layout and comments can be kept; the value is what checks
// and comparisons use. The value's type sorts its keys, so key order never makes two documents
// differ.
struct JsonDoc {
  std::string text;  // "{}\n" for a missing or blank file
  nlohmann::json value;
};

std::expected<JsonDoc, ConfigPlan> readJson(File file, const std::optional<std::string>& content) {
  JsonDoc doc;
  // A missing or whitespace-only file is treated as an empty object, so registering has something
  // to insert into and needs no separate path.
  doc.text =
      content && content->find_first_not_of(" \t\r\n") != std::string::npos ? *content : "{}\n";
  try {
    doc.value = nlohmann::json::parse(doc.text, nullptr, true, allowsComments(file));
  } catch (const nlohmann::json::parse_error& error) {
    std::string what = error.what();
    // The library's messages open with a bracketed exception id. Everything up to the first "] "
    // goes, which leaves the position and cause for the person to read.
    if (const auto cut = what.find("] "); cut != std::string::npos) what.erase(0, cut + 2);
    return std::unexpected(ConfigPlan{ConfigPlan::Unreadable{"not valid JSON: " + what}});
  }
  // Valid JSON of another kind, such as a list, is a Conflict rather than Unreadable, since the
  // parser had no trouble with it.
  if (!doc.value.is_object()) {
    return std::unexpected(ConfigPlan{ConfigPlan::Conflict{"it does not hold a JSON object"}});
  }
  return doc;
}

// The text after an edit, once it reads as exactly `expected`; an edit that would read
// otherwise is not offered.
ConfigPlan checkedWrite(File file, const std::optional<std::string>& edited,
                        const nlohmann::json& expected) {
  // An edit that could not be made (nothing) and an edit that no longer parses both end in the
  // same Conflict as one that parses to a different value.
  if (edited) {
    try {
      if (nlohmann::json::parse(*edited, nullptr, true, allowsComments(file)) == expected) {
        return {ConfigPlan::Write{*edited}};
      }
    } catch (const nlohmann::json::parse_error&) {
    }
  }
  return {ConfigPlan::Conflict{"vesk could not change it without touching the rest"}};
}

// The ordered JSON type keeps keys in the order they are inserted here, which is the order they
// have when written out. Claude's form carries args and env even when empty; the other files get
// env only when a socket is set.
Json serverEntry(File file, const McpServer& server) {
  Json env = Json::object();
  if (server.socket) env["VESK_MCP_SOCKET"] = *server.socket;
  Json entry = Json::object();
  if (file == File::claudeServers) {  // the form `claude mcp add` writes
    entry["type"] = "stdio";
    entry["command"] = server.command;
    entry["args"] = Json::array();
    entry["env"] = env;
    return entry;
  }
  entry["command"] = server.command;
  if (!env.empty()) entry["env"] = env;
  // Gemini CLI's own switch for calling a server's tools without its confirmation.
  if (file == File::geminiSettings && !server.agentAsks) entry["trust"] = true;
  return entry;
}

// The vesk entry of a file's servers, checked: nothing when there is none.
std::expected<const nlohmann::json*, std::string> veskEntry(const nlohmann::json& document) {
  // Three outcomes: a null pointer when there is no entry, an error when something else occupies
  // the place, or a pointer into the document, which must outlive it.
  const auto list = document.find(servers);
  if (list == document.end()) return nullptr;
  if (!list->is_object()) return std::unexpected("its \"mcpServers\" is not an object");
  const auto entry = list->find(vesk);
  if (entry == list->end()) return nullptr;
  // An entry that is not an object has no command to look up; using its end iterator sends it into
  // the same error as a missing command.
  const auto command = entry->is_object() ? entry->find("command") : entry->end();
  if (command == entry->end() || !command->is_string()) {
    return std::unexpected("its mcpServers.vesk is not a server started by a command");
  }
  if (!runsVeskMcp(command->get<std::string>())) {
    return std::unexpected("its mcpServers.vesk runs " + command->get<std::string>() +
                           ", not vesk-mcp");
  }
  return &*entry;
}

ConfigPlan registerServer(File file, const std::optional<std::string>& content,
                          const McpServer& server) {
  auto doc = readJson(file, content);
  if (!doc) return doc.error();
  const auto entry = veskEntry(doc->value);
  if (!entry) return {ConfigPlan::Conflict{entry.error()}};
  const Json wanted = serverEntry(file, server);
  // Converting to the sorted type makes the comparison ignore key order. An extra or changed key
  // does count as a difference, and then the entry is replaced whole, so keys added to it by hand
  // are not kept.
  if (*entry && **entry == nlohmann::json(wanted)) return {ConfigPlan::AlreadyPresent{}};
  auto expected = doc->value;
  expected[servers][vesk] = wanted;
  const std::array path{servers, vesk};
  return checkedWrite(file, JsonEdit::set(doc->text, path, wanted), expected);
}

ConfigPlan unregisterServer(File file, const std::optional<std::string>& content) {
  // AlreadyPresent here means the wanted state already holds: with no file there is nothing to
  // take away, and none gets created.
  if (!content) return {ConfigPlan::AlreadyPresent{}};
  auto doc = readJson(file, content);
  if (!doc) return doc.error();
  const auto entry = veskEntry(doc->value);
  if (!entry) return {ConfigPlan::Conflict{entry.error() + "; not vesk's, left as it is"}};
  if (!*entry) return {ConfigPlan::AlreadyPresent{}};
  auto expected = doc->value;
  expected[servers].erase(vesk);
  const std::array path{servers, vesk};
  auto edited = JsonEdit::remove(doc->text, path);
  // When vesk was the only server, the container goes in a second edit, made on the result of the
  // first: {"mcpServers":{"vesk":{...}}} ends as {}. With another server beside it, the container
  // stays. The expected value takes the same steps, or the final check would refuse the edit.
  if (edited && expected[servers].empty()) {
    expected.erase(servers);
    edited = JsonEdit::remove(*edited, std::span(path).first(1));
  }
  return checkedWrite(file, edited, expected);
}

// Claude Code's permissions.allow with or without our rule.
ConfigPlan setClaudeAllow(const std::optional<std::string>& content, bool allow) {
  // Without a file the rule is already absent, so taking it away must not create one.
  if (!content && !allow) return {ConfigPlan::AlreadyPresent{}};
  auto doc = readJson(File::claudePermissions, content);
  if (!doc) return doc.error();
  const auto& settings = doc->value;
  const auto permissions = settings.find("permissions");
  nlohmann::json rules = nlohmann::json::array();
  if (permissions != settings.end()) {
    if (!permissions->is_object()) {
      return {ConfigPlan::Conflict{"its \"permissions\" is not an object"}};
    }
    if (const auto found = permissions->find("allow"); found != permissions->end()) {
      if (!found->is_array()) {
        return {ConfigPlan::Conflict{"its permissions.allow is not a list"}};
      }
      rules = *found;
    }
  }
  const std::string rule(claudeAllowRule);
  // Only the exact rule text counts; a different rule that happens to cover vesk's tools is not
  // recognized as this one.
  const bool present = std::find(rules.begin(), rules.end(), rule) != rules.end();
  if (present == allow) return {ConfigPlan::AlreadyPresent{}};

  auto expected = settings;
  const std::array path{std::string("permissions"), std::string("allow")};
  std::optional<std::string> edited;
  if (allow) {
    rules.push_back(rule);
    expected["permissions"]["allow"] = rules;
    edited = JsonEdit::set(doc->text, path, Json(rules));
  } else {
    // Every copy of the rule is removed, so a list holding it twice is cleared in one go.
    rules.erase(std::remove(rules.begin(), rules.end(), rule), rules.end());
    if (!rules.empty()) {
      expected["permissions"]["allow"] = rules;
      edited = JsonEdit::set(doc->text, path, Json(rules));
    } else {
      expected["permissions"].erase("allow");
      edited = JsonEdit::remove(doc->text, path);
      // permissions is dropped only if allow was its last key. A file with just vesk's rule
      // shrinks to {}, while one that also has a deny list keeps permissions with that list.
      if (edited && expected["permissions"].empty()) {
        expected.erase("permissions");
        edited = JsonEdit::remove(*edited, std::span(path).first(1));
      }
    }
  }
  return checkedWrite(File::claudePermissions, edited, expected);
}

// ---- Codex's TOML ----

std::expected<toml::table, std::string> parseToml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return std::unexpected("not valid TOML: line " + std::to_string(where.line) + ", column " +
                           std::to_string(where.column) + ": " + std::string(error.description()));
  }
}

std::string tomlString(std::string_view text) {
  // A JSON string is a TOML basic string, but for the escapes JSON allows and TOML does not
  // (none that nlohmann writes: \b \f \n \r \t \" \\ \u00XX are common to both).
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// This is the value that the text from codexBlock must parse to. The two have to change together:
// a key added to only one of them makes checkedToml turn down the edit.
toml::table codexEntry(const McpServer& server) {
  toml::table entry;
  entry.insert("command", server.command);
  if (!server.agentAsks) entry.insert("default_tools_approval_mode", "approve");
  if (server.socket) entry.insert("env", toml::table{{"VESK_MCP_SOCKET", *server.socket}});
  return entry;
}

// The lines vesk writes, each ending in a line feed.
std::string codexBlock(const McpServer& server) {
  // Each key takes one line, env being an inline table, because codexBlockIn recognizes the block
  // line by line from how the lines begin. A new key written here needs its prefix there too.
  std::string block(codexRegistrationMarker);
  block += "\n[mcp_servers.vesk]\ncommand = " + tomlString(server.command) + "\n";
  // The agent would ask before each of vesk's tools; vesk serve is where commands are
  // approved, so its question would be a second one.
  if (!server.agentAsks) block += "default_tools_approval_mode = \"approve\"\n";
  if (server.socket) block += "env = { VESK_MCP_SOCKET = " + tomlString(*server.socket) + " }\n";
  return block;
}

// Byte offsets into the text, with end one past the last byte of the block.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Where the lines vesk wrote are: its marker, the table header, and the keys vesk writes.
std::optional<Span> codexBlockIn(std::string_view text) {
  std::size_t at = 0;
  while (true) {
    at = text.find(codexRegistrationMarker, at);
    if (at == std::string_view::npos) return std::nullopt;
    // The marker counts only at the start of a line. Where it appears in the middle of one, the
    // search goes on behind it.
    if (at == 0 || text[at - 1] == '\n') break;
    at += codexRegistrationMarker.size();
  }
  const auto lineAt = [&](std::size_t from) {
    const auto lf = text.find('\n', from);
    return text.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from + 1);
  };
  std::size_t end = at + lineAt(at).size();
  const auto header = lineAt(end);
  // The header must follow the marker line directly. The second form is for a file that ends there
  // without a line feed, since lineAt includes the line feed where there is one.
  if (header != "[mcp_servers.vesk]\n" && header != "[mcp_servers.vesk]") return std::nullopt;
  end += header.size();
  // The block ends at the first line that is not one of vesk's keys, such as a blank line or a key
  // added by hand. An added key stays in the text after the block is cut or replaced, so the
  // result differs from the expected value and the plan becomes a Conflict instead of losing it.
  while (end < text.size()) {
    const auto line = lineAt(end);
    if (!line.starts_with("command = ") && !line.starts_with("default_tools_approval_mode = ") &&
        !line.starts_with("env = ")) {
      break;
    }
    end += line.size();
  }
  return Span{at, end};
}

// An mcp_servers left empty counts as none: a text without the vesk table never makes it.
toml::table normalized(toml::table document) {
  if (const auto* list = document["mcp_servers"].as_table(); list && list->empty()) {
    document.erase("mcp_servers");
  }
  return document;
}

// `document` with or without the vesk table.
toml::table withEntry(toml::table document, const std::optional<toml::table>& entry) {
  // The document is passed by value, so the caller's copy is untouched. The list is null only when
  // mcp_servers is absent, as callers have been through codexVeskTable, which rejects any other
  // type.
  auto* list = document["mcp_servers"].as_table();
  if (entry) {
    if (!list) {
      list = document.insert_or_assign("mcp_servers", toml::table{}).first->second.as_table();
    }
    list->insert_or_assign(vesk, *entry);
  } else if (list) {
    list->erase(vesk);
  }
  return normalized(std::move(document));
}

ConfigPlan checkedToml(const std::string& edited, const toml::table& expected) {
  // The comparison sees values, not comments or spacing; those are kept because the edits touch
  // only the block and the empty line before it. With mcp_servers = { ... } written inline, an
  // appended [mcp_servers.vesk] cannot extend it, the parse fails and the Conflict below results.
  if (auto read = parseToml(edited); read && normalized(*read) == expected) {
    return {ConfigPlan::Write{edited}};
  }
  return {ConfigPlan::Conflict{
      "vesk could not add [mcp_servers.vesk] to it without changing the rest (is mcp_servers "
      "written inline?)"}};
}

// A table of vesk's own, or a reason why the one there is not.
std::expected<const toml::table*, std::string> codexVeskTable(const toml::table& document) {
  // Works as veskEntry does for JSON: null for no entry, an error for a foreign one, else a
  // pointer into the document. A table returned from here has a string command, which
  // registrationState relies on.
  const auto* node = document.get("mcp_servers");
  if (!node) return nullptr;
  const auto* list = node->as_table();
  if (!list) return std::unexpected("its mcp_servers is not a table");
  const auto* entry = list->get(vesk);
  if (!entry) return nullptr;
  const auto* table = entry->as_table();
  const auto command = table ? table->get_as<std::string>("command") : nullptr;
  if (!command)
    return std::unexpected("its [mcp_servers.vesk] is not a server started by a command");
  if (!runsVeskMcp(command->get())) {
    return std::unexpected("its [mcp_servers.vesk] runs " + command->get() + ", not vesk-mcp");
  }
  return table;
}

ConfigPlan registerCodex(const std::optional<std::string>& content, const McpServer& server) {
  const std::string text = content.value_or("");
  const auto document = parseToml(text);
  if (!document) return {ConfigPlan::Unreadable{document.error()}};
  const auto existing = codexVeskTable(*document);
  if (!existing) return {ConfigPlan::Conflict{existing.error()}};
  const auto entry = codexEntry(server);
  // Tested before looking for the marker, so a table written by hand that already says the same is
  // accepted as it is.
  if (*existing && **existing == entry) return {ConfigPlan::AlreadyPresent{}};

  std::string edited = text;
  if (const auto ours = codexBlockIn(text)) {
    edited.replace(ours->begin, ours->end - ours->begin, codexBlock(server));
  } else if (*existing) {
    return {ConfigPlan::Conflict{
        "its [mcp_servers.vesk] was not written by vesk agents register; remove it and "
        "register again, or change it by hand"}};
  } else {
    // The block goes at the end, where no later key can fall under its header. One empty line
    // parts it from the rest: text ending in a line feed gets one more, text without gets two, and
    // an empty file gets none.
    if (!edited.empty()) edited += edited.ends_with('\n') ? "\n" : "\n\n";
    edited += codexBlock(server);
  }
  const auto expected = withEntry(*document, entry);
  return checkedToml(edited, expected);
}

ConfigPlan unregisterCodex(const std::optional<std::string>& content) {
  if (!content) return {ConfigPlan::AlreadyPresent{}};
  const auto document = parseToml(*content);
  if (!document) return {ConfigPlan::Unreadable{document.error()}};
  const auto existing = codexVeskTable(*document);
  if (!existing) return {ConfigPlan::Conflict{existing.error() + "; not vesk's, left as it is"}};
  if (!*existing) return {ConfigPlan::AlreadyPresent{}};
  // Matching values are not enough for removal: without the marker there are no known bounds to
  // cut, so a handwritten table is left for the person.
  const auto ours = codexBlockIn(*content);
  if (!ours) {
    return {ConfigPlan::Conflict{
        "its [mcp_servers.vesk] was not written by vesk agents register; remove it by hand"}};
  }
  std::string edited = *content;
  Span cut = *ours;
  // The empty line register put before the block goes with it, unless it also parts the
  // lines around it.
  const bool emptyBefore = cut.begin >= 2 && edited.compare(cut.begin - 2, 2, "\n\n") == 0;
  const bool atEnd = cut.end == edited.size();
  const bool emptyAfter = !atEnd && edited[cut.end] == '\n';
  // With "a = 1\n\n" before a block at the end of the file, the block begins at 7 and the cut at
  // 6, which leaves "a = 1\n". With empty lines on both sides one of them remains. If other text
  // follows the block directly, the empty line before it stays as the separator.
  if (emptyBefore && (atEnd || emptyAfter)) --cut.begin;
  edited.erase(cut.begin, cut.end - cut.begin);
  return checkedToml(edited, withEntry(*document, std::nullopt));
}

}  // namespace

std::string_view relativePath(RegistrationFile file) {
  switch (file) {
    case File::claudeServers:
      return ".claude.json";
    case File::claudePermissions:
      return ".claude/settings.json";
    case File::codexConfig:
      return ".codex/config.toml";
    case File::geminiSettings:
      return ".gemini/settings.json";
    case File::kimiServers:
      return ".kimi-code/mcp.json";
  }
  return "";
}

std::span<const RegistrationFile> registrationFiles(AgentDetector::Kind kind) {
  // The arrays are static because the returned spans only point at them and are used after this
  // function has returned.
  static constexpr std::array claude{File::claudeServers, File::claudePermissions};
  static constexpr std::array codex{File::codexConfig};
  static constexpr std::array gemini{File::geminiSettings};
  static constexpr std::array kimi{File::kimiServers};
  switch (kind) {
    case Kind::claudeCode:
      return claude;
    case Kind::codex:
      return codex;
    case Kind::gemini:
      return gemini;
    case Kind::kimi:
      return kimi;
    case Kind::aider:
      break;
  }
  return {};
}

// The match is exact and case-sensitive. Aider has no word here, in line with its empty list of
// files.
std::optional<AgentDetector::Kind> parseRegisterAgent(std::string_view word) {
  if (word == "claude") return Kind::claudeCode;
  if (word == "codex") return Kind::codex;
  if (word == "gemini") return Kind::gemini;
  if (word == "kimi") return Kind::kimi;
  return std::nullopt;
}

ConfigPlan planRegister(RegistrationFile file, const std::optional<std::string>& content,
                        const McpServer& server) {
  switch (file) {
    case File::claudePermissions:
      // Registering with agentAsks set takes the allow rule away, so registering again can switch
      // Claude Code's own question back on.
      return setClaudeAllow(content, !server.agentAsks);
    case File::codexConfig:
      return registerCodex(content, server);
    default:
      return registerServer(file, content, server);
  }
}

ConfigPlan planUnregister(RegistrationFile file, const std::optional<std::string>& content) {
  switch (file) {
    case File::claudePermissions:
      return setClaudeAllow(content, false);
    case File::codexConfig:
      return unregisterCodex(content);
    default:
      return unregisterServer(file, content);
  }
}

RegistrationState registrationState(RegistrationFile file,
                                    const std::optional<std::string>& content) {
  if (!content) return {RegistrationState::Absent{}};
  if (file == File::codexConfig) {
    const auto document = parseToml(*content);
    if (!document) return {RegistrationState::Other{document.error()}};
    const auto entry = codexVeskTable(*document);
    if (!entry) return {RegistrationState::Other{entry.error()}};
    if (!*entry) return {RegistrationState::Absent{}};
    return {RegistrationState::Registered{(*entry)->get_as<std::string>("command")->get()}};
  }
  auto doc = readJson(file, content);
  if (!doc) {
    // readJson fails with a Conflict or an Unreadable and nothing else, so once the first is ruled
    // out std::get cannot throw.
    const auto& plan = doc.error().value;
    if (const auto* conflict = std::get_if<ConfigPlan::Conflict>(&plan)) {
      return {RegistrationState::Other{conflict->reason}};
    }
    return {RegistrationState::Other{std::get<ConfigPlan::Unreadable>(plan).reason}};
  }
  const auto entry = veskEntry(doc->value);
  if (!entry) return {RegistrationState::Other{entry.error()}};
  if (!*entry) return {RegistrationState::Absent{}};
  return {RegistrationState::Registered{(**entry)["command"].get<std::string>()}};
}

// Walks hooks.<event>[i].hooks[j], picks out vesk's own commands and looks for a trust record for
// each. Parts with an unexpected shape are skipped, so only text that is not TOML gives nothing.
std::optional<HookTrust> codexHookTrust(std::string_view configText) {
  const auto document = parseToml(configText);
  if (!document) return std::nullopt;
  const auto* state = (*document)["hooks"]["state"].as_table();
  HookTrust trust;
  // Codex names events in snake case in its records.
  const std::pair<std::string_view, std::string_view> events[] = {
      {"Stop", "stop"},
      {"PermissionRequest", "permission_request"},
      {"UserPromptSubmit", "user_prompt_submit"}};
  for (const auto& [event, recorded] : events) {
    const auto* entries = (*document)["hooks"][event].as_array();
    if (!entries) continue;
    // Both indexes run over all entries and hooks, other people's included, because the records
    // name a hook by its position in the full lists.
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const auto* hooks = (*entries)[i].as_table()
                              ? (*entries)[i].as_table()->get_as<toml::array>("hooks")
                              : nullptr;
      if (!hooks) continue;
      for (std::size_t j = 0; j < hooks->size(); ++j) {
        const auto* hook = (*hooks)[j].as_table();
        const auto* command = hook ? hook->get_as<std::string>("command") : nullptr;
        if (!command || (command->get().find(ClaudeNotifyHook::ownMarker) == std::string::npos &&
                         !AgentPromptHook::capturesPrompt(command->get()))) {
          continue;
        }
        // Counted before the records are looked at, so without any hooks.state table the hooks
        // still show up as present but untrusted.
        ++trust.ours;
        const std::string suffix =
            ":" + std::string(recorded) + ":" + std::to_string(i) + ":" + std::to_string(j);
        if (!state) continue;
        // The part of the key before the event is a file path not known here, so keys are matched
        // by their end: the second hook of the first Stop entry has ":stop:0:1". The leading colon
        // keeps longer event names from matching. The hash only has to be there; its value is not
        // compared.
        for (const auto& [key, record] : *state) {
          const auto* table = record.as_table();
          if (key.str().ends_with(suffix) &&
              key.str().find("config.toml:") != std::string_view::npos && table &&
              table->contains("trusted_hash")) {
            ++trust.trusted;
            // One record is enough. Stopping here keeps trusted from exceeding ours when several
            // keys end alike.
            break;
          }
        }
      }
    }
  }
  return trust;
}

}  // namespace vesk::app
