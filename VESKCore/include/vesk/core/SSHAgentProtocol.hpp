#pragma once

// Answers SSH agent protocol requests on behalf of the application: its own keys are offered
// and used locally, everything else goes to an upstream agent. Messages here are bodies (a
// type byte and the contents); the 4-byte length that frames each message on a connection is
// added and removed by the caller.

#include <vesk/protocol/Bytes.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Message numbers of the agent protocol (draft-miller-ssh-agent).
namespace SSHAgent {
inline constexpr std::uint8_t failure = 5;             // SSH_AGENT_FAILURE
inline constexpr std::uint8_t success = 6;             // SSH_AGENT_SUCCESS
inline constexpr std::uint8_t requestIdentities = 11;  // SSH2_AGENTC_REQUEST_IDENTITIES
inline constexpr std::uint8_t identitiesAnswer = 12;   // SSH2_AGENT_IDENTITIES_ANSWER
inline constexpr std::uint8_t signRequest = 13;        // SSH2_AGENTC_SIGN_REQUEST
inline constexpr std::uint8_t signResponse = 14;       // SSH2_AGENT_SIGN_RESPONSE
inline constexpr std::uint8_t lock = 22;               // SSH_AGENTC_LOCK
inline constexpr std::uint8_t unlock = 23;             // SSH_AGENTC_UNLOCK

// Flags of a sign request: which hash an RSA key signs with (SHA-1 when neither is set).
inline constexpr std::uint32_t rsaSHA2_256 = 0x02;  // SSH_AGENT_RSA_SHA2_256
inline constexpr std::uint32_t rsaSHA2_512 = 0x04;  // SSH_AGENT_RSA_SHA2_512
}  // namespace SSHAgent

// The protocol's wire types: uint32 big-endian; string = uint32 length, then the bytes.
namespace SSHAgentWire {

enum class EncodeError {
  tooLong,  // more bytes than a uint32 length can count
};

std::expected<Bytes, EncodeError> string(std::span<const std::uint8_t> bytes);
std::expected<Bytes, EncodeError> string(std::string_view text);  // its UTF-8 bytes
Bytes u32(std::uint32_t value);

// Reads the string at `position` and moves `position` past it; nothing (and `position`
// unchanged) when fewer than 4 bytes remain or the length exceeds the bytes that remain.
std::optional<Bytes> readString(std::span<const std::uint8_t> bytes, std::size_t& position);

}  // namespace SSHAgentWire

// One key of the application's own.
class AgentIdentity {
 public:
  enum class SignError {
    failed,  // the key could not or would not sign
  };

  virtual ~AgentIdentity() = default;
  // The public key in SSH wire encoding, as carried in agent messages.
  virtual Bytes publicKeyBlob() const = 0;
  virtual std::string comment() const = 0;
  // The signature blob in SSH wire encoding over `data`. `flags` are the request's
  // (SSHAgent::rsaSHA2_256, SSHAgent::rsaSHA2_512): an RSA key picks its hash from them;
  // Ed25519 and ECDSA keys ignore them.
  virtual std::expected<Bytes, SignError> sign(std::span<const std::uint8_t> data,
                                               std::uint32_t flags) const = 0;
};

// Takes a request body and gives the upstream agent's reply body, or nothing when there is
// no upstream or it failed. An empty function is no upstream.
using AgentUpstream = std::function<std::optional<Bytes>(std::span<const std::uint8_t>)>;

// The reply body to one request body; never fails (every problem is the one byte
// SSHAgent::failure).
// - requestIdentities: the local keys in order, then the upstream's keys whose blob is not
//   already listed; an upstream answer that does not parse only drops the upstream keys.
// - signRequest: the first local key with the same blob signs (a failure is not passed on);
//   a key that is not local goes upstream. Flags absent from the request read as 0.
// - lock and unlock: failure, not passed upstream. The local keys cannot be locked, so
//   forwarding would report a lock that does not hold.
// - anything else (add, remove, extensions ...): passed upstream unchanged.
// The identities are only read; they must outlive the call.
Bytes handleAgentRequest(std::span<const std::uint8_t> request,
                         std::span<const std::shared_ptr<const AgentIdentity>> identities,
                         const AgentUpstream& upstream);

namespace detail {

struct ListedIdentity {
  Bytes blob;
  std::string comment;  // invalid UTF-8 replaced by U+FFFD
  bool operator==(const ListedIdentity&) const = default;
};

// The pairs of an identities answer body; nothing when it is not one (4 bytes or fewer, a
// type other than 12, or a count that claims more entries than it holds). Bytes after the
// last entry are ignored.
std::optional<std::vector<ListedIdentity>> parseIdentities(std::span<const std::uint8_t> answer);

// `bytes` as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string decodeUTF8Lossy(std::span<const std::uint8_t> bytes);

}  // namespace detail
}  // namespace vesk
