#pragma once

// The records the gateway and the application exchange over the bridge socket, their
// one-line JSON form, and the two rendezvous paths.

#include <vesk/core/HostTier.hpp>
#include <vesk/protocol/Bytes.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::MCPBridge {

enum class Method { listHosts, run };

enum class Outcome { ran, denied, hardBlocked, declined, error };

std::string_view toString(Method method);
std::optional<Method> parseMethod(std::string_view word);
std::string_view toString(Outcome outcome);
std::optional<Outcome> parseOutcome(std::string_view word);

struct Request {
  std::int64_t id = 0;
  Method method = Method::listHosts;
  std::optional<std::string> host;
  std::optional<std::string> user;
  std::optional<std::string> command;
  std::optional<std::int32_t> clientPID;
  std::optional<std::string> token;
  bool operator==(const Request&) const = default;
};

struct Host {
  std::string name;
  std::string host;
  std::string user;
  std::int64_t port = 0;
  HostTier tier = HostTier::prod;
  bool operator==(const Host&) const = default;
};

struct Response {
  std::int64_t id = 0;
  std::optional<std::vector<Host>> hosts;
  std::optional<Outcome> outcome;
  std::optional<std::string> output;
  bool operator==(const Response&) const = default;
};

enum class CodecError {
  encodeFailed,  // the JSON writer failed (kept for callers; text never causes it)
  notJSON,       // empty, or not one JSON object
  badMember,     // a required member is missing, or a member has the wrong type or word
};

std::string_view describe(CodecError error);

// Compact JSON of the record followed by exactly one line feed. Never fails on text: each
// sequence that is not valid UTF-8 is written as U+FFFD.
std::expected<Bytes, CodecError> encode(const Request& request);
std::expected<Bytes, CodecError> encode(const Response& response);

// Read one record from bytes holding one JSON object; surrounding white space (the line
// feed included) is accepted. Missing and null optional members are absent; unknown
// members are ignored. Never returns a partial record.
std::expected<Request, CodecError> decodeRequest(std::span<const std::uint8_t> bytes);
std::expected<Response, CodecError> decodeResponse(std::span<const std::uint8_t> bytes);

// "VESK_MCP_SOCKET" when set and not empty; otherwise ~/.cache/pelorand/mcp-bridge.sock,
// creating the directory (mode 0700, parents included) when missing.
std::string socketPath();

// The token file beside the socket: the override plus ".token", or
// ~/.cache/pelorand/mcp-token. Creates nothing.
std::string tokenPath();

}  // namespace vesk::MCPBridge
