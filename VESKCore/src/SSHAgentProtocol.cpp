/*
 * Answers SSH agent requests from local identities, with an optional upstream agent behind them.
 * handleAgentRequest chooses by the type byte: signing uses a matching local key or else goes
 * upstream, listing merges both sources, lock and unlock are refused, and other types are
 * forwarded. A request that cannot be answered gets a failure reply. Fields are length-prefixed
 * strings; readString moves a shared position past each one, so they must be read in wire order.
 */
#include <vesk/core/SSHAgentProtocol.hpp>

#include <algorithm>
#include <set>

// Message layouts follow the agent protocol draft (draft-miller-ssh-agent), section 4.

namespace vesk {
namespace {

constexpr std::uint64_t kMaxU32 = 0xFFFF'FFFF;

Bytes failureReply() { return Bytes{SSHAgent::failure}; }

void appendU32(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Each byte is widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit a
// signed int. The caller must make sure four bytes are there.
std::uint32_t readU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// On false nothing has been written, so out never holds a length without its bytes.
bool appendString(Bytes& out, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxU32) return false;
  appendU32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return true;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<Bytes> forward(std::span<const std::uint8_t> request, const AgentUpstream& upstream) {
  if (!upstream) return std::nullopt;
  auto answer = upstream(request);
  // An empty body has no type byte: it is no answer a client could read.
  if (!answer || answer->empty()) return std::nullopt;
  return answer;
}

Bytes sign(std::span<const std::uint8_t> request,
           std::span<const std::shared_ptr<const AgentIdentity>> identities,
           const AgentUpstream& upstream) {
  // Skips the type byte.
  std::size_t position = 1;
  const auto keyBlob = SSHAgentWire::readString(request, position);
  if (!keyBlob) return failureReply();
  const auto data = SSHAgentWire::readString(request, position);
  if (!data) return failureReply();
  // The flags field was added to the protocol later; a request without it asks for none.
  std::uint32_t flags = 0;
  // A successful readString leaves position within the request, so this cannot wrap. One to three
  // leftover bytes are a cut-off flags field and fail; bytes after a full field are ignored.
  const std::size_t rest = request.size() - position;
  if (rest >= 4) {
    flags = readU32(request.data() + position);
  } else if (rest != 0) {
    return failureReply();
  }
  for (const auto& identity : identities) {
    if (!identity || identity->publicKeyBlob() != *keyBlob) continue;
    const auto signature = identity->sign(*data, flags);
    // Once a local key matches, its refusal is final and upstream is not asked.
    if (!signature) return failureReply();
    Bytes reply{SSHAgent::signResponse};
    if (!appendString(reply, *signature)) return failureReply();
    return reply;
  }
  return forward(request, upstream).value_or(failureReply());
}

Bytes listIdentities(std::span<const std::uint8_t> request,
                     std::span<const std::shared_ptr<const AgentIdentity>> identities,
                     const AgentUpstream& upstream) {
  std::vector<detail::ListedIdentity> listed;
  // Local blobs go in first, so a key held on both sides is listed once, with the local comment.
  // Repeats among the local identities themselves are not filtered.
  std::set<Bytes> seen;
  for (const auto& identity : identities) {
    if (!identity) continue;
    listed.push_back({identity->publicKeyBlob(), identity->comment()});
    seen.insert(listed.back().blob);
  }
  // An absent, failed or malformed upstream answer is ignored, which leaves the local keys listed.
  if (const auto answer = forward(request, upstream)) {
    if (auto theirs = detail::parseIdentities(*answer)) {
      for (auto& pair : *theirs) {
        if (seen.insert(pair.blob).second) listed.push_back(std::move(pair));
      }
    }
  }
  if (listed.size() > kMaxU32) return failureReply();
  Bytes reply{SSHAgent::identitiesAnswer};
  appendU32(reply, static_cast<std::uint32_t>(listed.size()));
  for (const auto& pair : listed) {
    if (!appendString(reply, pair.blob) || !appendString(reply, bytesOf(pair.comment))) {
      return failureReply();
    }
  }
  return reply;
}

}  // namespace

namespace SSHAgentWire {

// "abc" becomes 00 00 00 03 61 62 63. The length check here is the same as in appendString, whose
// result can therefore be ignored.
std::expected<Bytes, EncodeError> string(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxU32) return std::unexpected(EncodeError::tooLong);
  Bytes out;
  out.reserve(4 + bytes.size());
  appendString(out, bytes);
  return out;
}

std::expected<Bytes, EncodeError> string(std::string_view text) { return string(bytesOf(text)); }

Bytes u32(std::uint32_t value) {
  Bytes out;
  appendU32(out, value);
  return out;
}

std::optional<Bytes> readString(std::span<const std::uint8_t> bytes, std::size_t& position) {
  if (position > bytes.size() || bytes.size() - position < 4) return std::nullopt;
  const std::uint32_t length = readU32(bytes.data() + position);
  // Compares by subtraction because adding a peer's length to position could wrap where size_t has
  // 32 bits. position moves only on success.
  if (bytes.size() - position - 4 < length) return std::nullopt;
  const auto start = bytes.begin() + static_cast<std::ptrdiff_t>(position + 4);
  position += 4 + std::size_t{length};
  return Bytes(start, start + length);
}

}  // namespace SSHAgentWire

Bytes handleAgentRequest(std::span<const std::uint8_t> request,
                         std::span<const std::shared_ptr<const AgentIdentity>> identities,
                         const AgentUpstream& upstream) {
  if (request.empty()) return failureReply();
  try {
    switch (request[0]) {
      case SSHAgent::signRequest:
        return sign(request, identities, upstream);
      case SSHAgent::requestIdentities:
        return listIdentities(request, identities, upstream);
      // Answered here without reaching upstream, so a client cannot lock or unlock the upstream
      // agent through this function.
      case SSHAgent::lock:
      case SSHAgent::unlock:
        return failureReply();
      default:
        return forward(request, upstream).value_or(failureReply());
    }
  } catch (...) {
    // A throwing identity or upstream, or memory exhaustion: still an answer, never a throw.
    return failureReply();
  }
}

namespace detail {

std::optional<std::vector<ListedIdentity>> parseIdentities(std::span<const std::uint8_t> answer) {
  // Type byte and count take five bytes, so an answer of exactly five with count 0 is a valid
  // empty list.
  if (answer.size() <= 4 || answer[0] != SSHAgent::identitiesAnswer) return std::nullopt;
  const std::uint32_t count = readU32(answer.data() + 1);
  std::vector<ListedIdentity> pairs;
  // No reserve from the count: a peer's count is believed only as far as entries arrive.
  std::size_t position = 5;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto blob = SSHAgentWire::readString(answer, position);
    // One broken entry discards the whole list, including the entries already read.
    if (!blob) return std::nullopt;
    const auto comment = SSHAgentWire::readString(answer, position);
    if (!comment) return std::nullopt;
    pairs.push_back({std::move(*blob), decodeUTF8Lossy(*comment)});
  }
  return pairs;
}

// Replacement follows the Unicode "maximal subpart" practice (Unicode 15, section 3.9):
// each maximal prefix of a well-formed sequence that is cut short becomes one U+FFFD.
std::string decodeUTF8Lossy(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length stays 0 for bytes that cannot start a sequence: stray continuation bytes, C0, C1 and
    // F5 to FF.
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    }
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const std::uint8_t next = bytes[i + valid];
      const std::uint8_t min = valid == 1 ? low : std::uint8_t{0x80};
      const std::uint8_t max = valid == 1 ? high : std::uint8_t{0xBF};
      // The offending byte is not consumed; the next round reads it as a lead byte.
      if (next < min || next > max) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    } else {
      out.append(kReplacement);
      // E2 82 41 has two valid bytes, so it yields one replacement, skips two and then reads 'A'.
      // The minimum of 1 keeps the loop moving when no byte was valid.
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return out;
}

}  // namespace detail
}  // namespace vesk
