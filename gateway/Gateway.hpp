// The MCP server behind vesk-mcp: JSON-RPC 2.0 over one JSON object per line, two tools, and
// one bridge round trip to the application per tool call. Single-threaded; no state on disk.
#pragma once

#include <vesk/core/MCPBridgeProtocol.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

class Gateway {
 public:
  using json = nlohmann::json;
  // Receives each answer as one complete line, line feed included.
  using Output = std::function<void(std::string_view line)>;

  // Long enough for a person to read a command and approve it.
  static constexpr std::chrono::minutes kBridgeBound{10};

  static constexpr std::string_view kAppNotRunning =
      "Pelorand isn't running, so the agent has no gateway to your hosts. Open Pelorand and "
      "try again \u2014 it holds the keys, shows you the commands, and asks before running "
      "anything risky.";

  Gateway(std::optional<std::string> capabilityToken, Output output,
          std::optional<std::chrono::milliseconds> bridgeBound = kBridgeBound);

  // The token file's text with surrounding white space and line breaks removed; absent when
  // the file cannot be read or is not UTF-8.
  static std::optional<std::string> readToken(const std::string& path);

  // One input line, without its line feed: blank lines, invalid JSON and non-objects are
  // dropped silently.
  void handleLine(std::string_view line);
  void handle(const json& message);
  json callTool(std::string_view name, const json& arguments);
  static json toolResult(std::string_view text, bool isError);

  // Reads lines from `fd` until end of input; returns the exit status (always 0).
  int run(int fd);

  std::int64_t lastRequestID() const { return nextID_; }

 private:
  void reply(const json& message, json result);
  void replyError(const json& message, int code, std::string_view text);
  void writeMessage(const json& object);
  std::optional<MCPBridge::Response> exchange(const MCPBridge::Request& request) const;

  std::optional<std::string> capabilityToken_;
  std::int64_t nextID_ = 0;
  Output output_;
  std::optional<std::chrono::milliseconds> bridgeBound_;
  json toolDefs_;
};

}  // namespace vesk
