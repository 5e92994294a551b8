// The first byte splits the input into a request and the upstream's answer. Every reply is a
// message, and the reply to an identities request is one the parser reads back.
#include <vesk/core/SSHAgentProtocol.hpp>

namespace {
struct Key : vesk::AgentIdentity {
  vesk::Bytes publicKeyBlob() const override { return {'k', 'e', 'y'}; }
  std::string comment() const override { return "local"; }
  std::expected<vesk::Bytes, SignError> sign(std::span<const std::uint8_t> data,
                                             std::uint32_t flags) const override {
    if (flags & 1) return std::unexpected(SignError::failed);
    return vesk::Bytes(data.begin(), data.end());
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = std::min<std::size_t>(1 + data[0], size);
  const std::span<const std::uint8_t> request(data + 1, split - 1),
      answer(data + split, size - split);
  const std::vector<std::shared_ptr<const vesk::AgentIdentity>> keys = {std::make_shared<Key>()};
  const auto reply = vesk::handleAgentRequest(request, keys, [&](std::span<const std::uint8_t>) {
    return std::optional<vesk::Bytes>(vesk::Bytes(answer.begin(), answer.end()));
  });
  if (reply.empty()) __builtin_trap();
  if (!request.empty() && request[0] == vesk::SSHAgent::requestIdentities &&
      !vesk::detail::parseIdentities(reply)) {
    __builtin_trap();
  }
  return 0;
}
