// The MCP server behind vesk-mcp: the JSON-RPC loop, the two tools and the bridge round trip.

#include "Gateway.hpp"

#include <vesk/core/UnixSocketLine.hpp>
#include <vesk/protocol/UTF8.hpp>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace vesk {
namespace {

using json = nlohmann::json;

// Called once from the constructor; handle then sends the same array for each tools/list. The
// schema only tells the client what to send: callTool checks host and command itself, so a change
// to "required" here needs the matching change there.
json buildToolDefs() {
  json listHosts = {
      {"name", "list_hosts"},
      {"description",
       "List the SSH hosts saved in Pelorand that the agent may use, with their trust tier "
       "(dev/staging/prod)."},
      {"inputSchema", {{"type", "object"}, {"properties", json::object()}}},
  };
  json sshRun = {
      {"name", "ssh_run"},
      {"description",
       "Run a shell command on one of the user's saved SSH hosts, through Pelorand. The user "
       "sees the command in a live terminal and approves it (dev hosts may auto-run safe "
       "commands). Destructive commands are hard-blocked. Returns the command output."},
      {"inputSchema",
       {{"type", "object"},
        {"properties",
         {{"host", {{"type", "string"}, {"description", "Hostname (as saved in Pelorand)"}}},
          {"user",
           {{"type", "string"},
            {"description", "SSH username (optional; defaults to the saved user)"}}},
          {"command", {{"type", "string"}, {"description", "The shell command to run"}}}}},
        {"required", json::array({"host", "command"})}}},
  };
  return json::array({std::move(listHosts), std::move(sshRun)});
}

// The Unicode White_Space property, which covers line breaks too.
constexpr bool isWhiteSpace(char32_t c) {
  // 0x09 to 0x0D takes in tab, line feed and carriage return. The range from 0x2000 stops at
  // 0x200A, so a zero width space, 0x200B, counts as content and stays in a token.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the agent went away; end of input will follow
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Gateway::Gateway(std::optional<std::string> capabilityToken, Output output,
                 std::optional<std::chrono::milliseconds> bridgeBound)
    : capabilityToken_(std::move(capabilityToken)),
      output_(std::move(output)),
      bridgeBound_(bridgeBound),
      toolDefs_(buildToolDefs()) {}

// A file that cannot be opened, a failed read and malformed UTF-8 give nullopt, while a readable
// but blank file gives an empty string, so a caller can tell the two cases apart.
std::optional<std::string> Gateway::readToken(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);

  // Validate the whole text, remembering where the non-blank content starts and ends.
  std::size_t begin = text.size(), end = 0;
  // decode moves i past the character it reads, which is why the loop has no step of its own. For
  // " ab\n" begin becomes 1 and end 3, so the result is "ab"; white space between two content
  // characters would stay.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto cp = utf8::decode(text, i);
    if (!cp) return std::nullopt;
    if (!isWhiteSpace(*cp)) {
      begin = std::min(begin, at);
      end = i;
    }
  }
  if (begin >= end) return std::string();
  return text.substr(begin, end - begin);
}

void Gateway::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  auto message = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return;  // parse errors, batches and scalars get no answer
  handle(message);
}

void Gateway::handle(const json& message) {
  const auto methodIt = message.find("method");
  // A missing or non-string method becomes the empty string, matches no branch and ends as error
  // -32601 if the message has an id.
  const std::string method =
      methodIt != message.end() && methodIt->is_string() ? methodIt->get<std::string>() : "";

  if (method == "initialize") {
    reply(message, {{"protocolVersion", "2024-11-05"},
                    {"capabilities", {{"tools", json::object()}}},
                    {"serverInfo", {{"name", "vesk-mcp"}, {"version", "0.2.0"}}}});
  } else if (method == "notifications/initialized" || method == "notifications/cancelled") {
    // Notifications are never answered, even when they carry an id.
  } else if (method == "tools/list") {
    reply(message, {{"tools", toolDefs_}});
  } else if (method == "tools/call") {
    // Static because params and arguments may be references to it. Looking up a key in this empty
    // object just finds nothing, so missing or wrongly typed params lead to callTool's own
    // messages and need no separate branch.
    static const json kEmpty = json::object();
    const auto paramsIt = message.find("params");
    const json& params = paramsIt != message.end() && paramsIt->is_object() ? *paramsIt : kEmpty;
    const auto nameIt = params.find("name");
    const std::string name =
        nameIt != params.end() && nameIt->is_string() ? nameIt->get<std::string>() : "";
    const auto argsIt = params.find("arguments");
    const json& arguments = argsIt != params.end() && argsIt->is_object() ? *argsIt : kEmpty;
    reply(message, callTool(name, arguments));
  } else if (method == "ping") {
    reply(message, json::object());
  } else {
    replyError(message, -32601, "Method not found: " + method);
  }
}

// Failure to encode, to complete the round trip or to decode the answer becomes nullopt, which
// callTool reports as kAppNotRunning. The caller waits for the round trip, so run reads no further
// input until it ends.
std::optional<MCPBridge::Response> Gateway::exchange(const MCPBridge::Request& request) const {
  const auto line = MCPBridge::encode(request);
  if (!line) return std::nullopt;
  const auto answer = UnixSocketClient::roundTrip(MCPBridge::socketPath(), *line, bridgeBound_);
  if (!answer) return std::nullopt;
  auto response = MCPBridge::decodeResponse(*answer);
  if (!response) return std::nullopt;
  return std::move(*response);
}

json Gateway::callTool(std::string_view name, const json& arguments) {
  if (name == "list_hosts") {
    // The id grows before the exchange, so the first request carries 1 and a failed one still uses
    // up its number.
    const auto response = exchange(
        {.id = ++nextID_, .method = MCPBridge::Method::listHosts, .token = capabilityToken_});
    if (!response) return toolResult(kAppNotRunning, true);
    if (!response->hosts || response->hosts->empty()) {
      return toolResult("No hosts are saved in Pelorand yet.", false);
    }
    std::string text;
    for (const auto& h : *response->hosts) {
      if (!text.empty()) text += '\n';
      text += h.user + "@" + h.host + ":" + std::to_string(h.port) + "  [" +
              std::string(toString(h.tier)) + "]  " + h.name;
    }
    return toolResult(text, false);
  }

  if (name == "ssh_run") {
    // A value of the wrong type counts as absent: a numeric host is refused below, while a numeric
    // user is simply left out of the request.
    const auto stringArgument = [&](const char* key) -> std::optional<std::string> {
      const auto it = arguments.find(key);
      if (it == arguments.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto host = stringArgument("host");
    auto command = stringArgument("command");
    if (!host || !command) return toolResult("ssh_run requires 'host' and 'command'.", true);
    const auto response = exchange({.id = ++nextID_,
                                    .method = MCPBridge::Method::run,
                                    .host = std::move(host),
                                    .user = stringArgument("user"),
                                    .command = std::move(command),
                                    .token = capabilityToken_});
    if (!response) return toolResult(kAppNotRunning, true);
    // Output is passed on whatever the outcome, and an outcome other than ran sets isError. The
    // substitute text appears when output is absent, not when it is an empty string.
    return toolResult(response->output.value_or("(no output)"),
                      response->outcome != MCPBridge::Outcome::ran);
  }

  return toolResult("Unknown tool: " + std::string(name), true);
}

json Gateway::toolResult(std::string_view text, bool isError) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", isError}};
}

// The id goes back just as it came, whether number or string; an id of null is still present in
// the object and so is answered.
void Gateway::reply(const json& message, json result) {
  const auto id = message.find("id");
  if (id == message.end()) return;  // a notification: no answer, even for a known method
  writeMessage({{"jsonrpc", "2.0"}, {"id", *id}, {"result", std::move(result)}});
}

void Gateway::replyError(const json& message, int code, std::string_view text) {
  const auto id = message.find("id");
  if (id == message.end()) return;
  writeMessage({{"jsonrpc", "2.0"}, {"id", *id}, {"error", {{"code", code}, {"message", text}}}});
}

void Gateway::writeMessage(const json& object) {
  std::string line;
  try {
    // strict makes dump throw on a string that is not valid UTF-8. Line feeds inside strings come
    // out escaped, so the one added below is the only one and ends the message.
    line = object.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return;  // an answer that cannot be written is dropped, never half-written
  }
  line += '\n';
  output_(line);
}

int Gateway::run(int fd) {
  std::string pending;
  std::array<char, 65536> buffer;
  for (;;) {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    // A read can end in mid-line or hold several lines. After "ab\ncd" the first line is handled,
    // start is 3 and "cd" stays in pending; a following "e\n" completes "cde".
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      handleLine(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) handleLine(pending);
  return 0;
}

}  // namespace vesk

namespace vesk::detail {
// Gives main.cpp a name it can link to, since writeAll is local to this file. main ignores
// SIGPIPE, so a closed reader shows up in writeAll as a failed write.
void writeToStdout(std::string_view line) { writeAll(STDOUT_FILENO, line); }
}  // namespace vesk::detail
