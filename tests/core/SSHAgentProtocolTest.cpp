/*
 * Checks an SSH agent that lists and signs with its own local keys and hands other requests to an
 * upstream agent. The first tests build raw messages with the byte helpers below and call
 * handleAgentRequest with fake identities and an upstream that records what it gets. The lossy
 * UTF-8 decoder used for comments is compared with Python's. The fixture at the end puts the
 * handler behind a socket, with a real ssh-agent as upstream, and drives it with ssh-add and
 * ssh-keygen. These tools and python3 must therefore be installed.
 */
#include "support/SSHAgentPeer.hpp"
#include "support/Support.hpp"
#include <vesk/core/SSHAgentProtocol.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <vector>

namespace vesk::detail {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// ListedIdentity. Failures then show the size of a blob instead of its bytes.
void PrintTo(const ListedIdentity& pair, std::ostream* os) {
  *os << "{" << pair.blob.size() << "-byte blob, \"" << pair.comment << "\"}";
}
}  // namespace vesk::detail

namespace vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Takes int so that characters and values above 127 mix in one list without narrowing errors; each
// is then cut to a byte.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The text as it stands, with no length in front, for raw tails and for strings that are cut short
// on purpose.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// An SSH string, which is a four-byte big-endian length and then the bytes: "ok" becomes 0 0 0 2 o
// k.
Bytes str(std::string_view text) { return SSHAgentWire::string(text).value(); }

// A message body: the type byte, then the parts one after another.
Bytes message(std::uint8_t type, std::initializer_list<Bytes> parts = {}) {
  // Braces make a vector of one byte; parentheses would make one of that many zero bytes.
  Bytes out{type};
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Builds the type byte, the count of pairs, then blob and comment of each pair as SSH strings. The
// count sits in bytes 1 to 4, which a test below relies on to falsify it.
Bytes identitiesAnswer(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Bytes out = message(SSHAgent::identitiesAnswer,
                      {SSHAgentWire::u32(static_cast<std::uint32_t>(pairs.size()))});
  for (const auto& [blob, comment] : pairs) {
    for (const auto& part : {str(blob), str(comment)})
      out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// A key whose signature is fixed text, or which fails to sign when none is given. It does no
// cryptography; tests look at which key was asked, with what data and flags.
class FakeIdentity : public AgentIdentity {
 public:
  FakeIdentity(std::string blob, std::string comment, std::optional<std::string> signature)
      : blob_(bytes(blob)), comment_(std::move(comment)), signature_(std::move(signature)) {}
  Bytes publicKeyBlob() const override { return blob_; }
  std::string comment() const override { return comment_; }
  std::expected<Bytes, SignError> sign(std::span<const std::uint8_t> data,
                                       std::uint32_t flags) const override {
    // Recorded before the outcome is decided, so a failed attempt counts as a call too. The data
    // is copied because the span belongs to the caller.
    calls.push_back({Bytes(data.begin(), data.end()), flags});
    if (!signature_) return std::unexpected(SignError::failed);
    return bytes(*signature_);
  }
  // Mutable because sign is const in the interface.
  mutable std::vector<std::pair<Bytes, std::uint32_t>> calls;

 private:
  Bytes blob_;
  std::string comment_;
  std::optional<std::string> signature_;
};

// Stands for a key store that fails by exception; the handler has to turn that into a failure
// answer and not let it escape.
class ThrowingIdentity : public FakeIdentity {
 public:
  ThrowingIdentity() : FakeIdentity("key-T", "throws", "sig") {}
  std::expected<Bytes, SignError> sign(std::span<const std::uint8_t>,
                                       std::uint32_t) const override {
    throw std::runtime_error("key store gone");
  }
};

// An upstream that records what it is asked and gives one fixed answer.
struct Upstream {
  // No value means that the upstream gave no reply at all, which is different from an empty reply.
  std::optional<Bytes> answer;
  std::vector<Bytes> requests;
  AgentUpstream function() {
    // The function keeps a pointer to this object, which must stay in place for as long as the
    // function is used.
    return [this](std::span<const std::uint8_t> request) {
      requests.emplace_back(request.begin(), request.end());
      return answer;
    };
  }
};

using Identities = std::vector<std::shared_ptr<const AgentIdentity>>;

TEST(SSHAgentProtocol, WireEncodings) {
  EXPECT_THAT(SSHAgentWire::string(Bytes{}).value(), ElementsAre(0, 0, 0, 0));
  // The length counts bytes, not characters: three letters, two of them accented, make five.
  EXPECT_THAT(SSHAgentWire::string("\xC3\xA9t\xC3\xA9").value(),
              ElementsAreArray(bytes({0, 0, 0, 5, 0xC3, 0xA9, 't', 0xC3, 0xA9})));
  EXPECT_THAT(SSHAgentWire::u32(0x01020304), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(SSHAgentWire::u32(0xFFFFFFFF), ElementsAre(0xFF, 0xFF, 0xFF, 0xFF));

  // 2^32 bytes reserved but never touched, so no memory is committed for them.
  constexpr std::size_t kSize = std::size_t{1} << 32;
  void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  const auto tooLong =
      SSHAgentWire::string(std::span(static_cast<const std::uint8_t*>(map), kSize));
  ::munmap(map, kSize);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error(), SSHAgentWire::EncodeError::tooLong);
}

TEST(SSHAgentProtocol, ReadString) {
  // On success the position moves past the string: "ok" read from 0 ends at 4 + 2 = 6. On failure
  // it stays where it was, even when it already lay past the end.
  const struct {
    const char* name;
    Bytes input;
    std::size_t start;
    std::optional<std::string> expected;
    std::size_t end;
  } rows[] = {
      {"one string", bytes({0, 0, 0, 2, 'o', 'k', 9}), 0, "ok", 6},
      {"empty string", bytes({7, 0, 0, 0, 0}), 1, "", 5},
      {"exactly to the end", bytes({0, 0, 0, 1, 'x'}), 0, "x", 5},
      {"three bytes of length", bytes({0, 0, 0}), 0, std::nullopt, 0},
      {"length beyond the bytes", bytes({0, 0, 0, 3, 'a', 'b'}), 0, std::nullopt, 0},
      {"length near 2^32", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), 0, std::nullopt, 0},
      {"position at the end", bytes({0, 0, 0, 0}), 4, std::nullopt, 4},
      {"position past the end", bytes({0, 0, 0, 0}), 9, std::nullopt, 9},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t position = row.start;
    const auto read = SSHAgentWire::readString(row.input, position);
    // An ASSERT, because the block below dereferences row.expected whenever read holds a value.
    ASSERT_EQ(read.has_value(), row.expected.has_value());
    if (read) {
      EXPECT_EQ(*read, bytes(*row.expected));
    }
    EXPECT_EQ(position, row.end);
  }
}

TEST(SSHAgentProtocol, ListsLocalKeysFirstAndShadowsUpstreamCopies) {
  const Identities identities = {
      std::make_shared<FakeIdentity>("key-A", "local A", "sig"),
      std::make_shared<FakeIdentity>("key-L", "local L", "sig"),
      std::make_shared<FakeIdentity>("key-L", "local L again", "sig"),  // kept: both are local
  };
  // Each row gives the raw upstream reply and the whole expected answer. An upstream key is
  // dropped when its blob matches a local key or an earlier upstream key, whatever its comment. A
  // failed or malformed reply adds nothing, and the local keys are still listed.
  const struct {
    const char* name;
    std::optional<Bytes> upstream;
    Bytes expected;
  } rows[] = {
      {"no upstream", std::nullopt,
       identitiesAnswer({{"key-A", "local A"}, {"key-L", "local L"}, {"key-L", "local L again"}})},
      {"upstream copy of a local key dropped",
       identitiesAnswer({{"key-B", "up B"}, {"key-A", "up copy of A"}, {"key-C", "up C"}}),
       identitiesAnswer({{"key-A", "local A"},
                         {"key-L", "local L"},
                         {"key-L", "local L again"},
                         {"key-B", "up B"},
                         {"key-C", "up C"}})},
      {"upstream duplicates listed once",
       identitiesAnswer({{"key-B", "up B"}, {"key-B", "up B twice"}}),
       identitiesAnswer({{"key-A", "local A"},
                         {"key-L", "local L"},
                         {"key-L", "local L again"},
                         {"key-B", "up B"}})},
      {"upstream count claims more than it holds",
       [] {
         Bytes answer = identitiesAnswer({{"key-B", "up B"}});
         // The low byte of the count: the answer now claims two pairs and holds one. The reply is
         // then dropped as a whole, so key-B does not appear either.
         answer[4] = 2;
         return answer;
       }(),
       identitiesAnswer({{"key-A", "local A"}, {"key-L", "local L"}, {"key-L", "local L again"}})},
      {"upstream failure", bytes({SSHAgent::failure}),
       identitiesAnswer({{"key-A", "local A"}, {"key-L", "local L"}, {"key-L", "local L again"}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Upstream upstream{row.upstream, {}};
    const Bytes request = message(SSHAgent::requestIdentities);
    EXPECT_THAT(handleAgentRequest(request, identities, upstream.function()),
                ElementsAreArray(row.expected));
    // Asked exactly once, with the client's own bytes.
    EXPECT_THAT(upstream.requests, ElementsAre(request));
  }
  // No keys and no upstream still make a valid answer with a count of zero, not a failure.
  EXPECT_THAT(handleAgentRequest(message(SSHAgent::requestIdentities), {}, {}),
              ElementsAre(12, 0, 0, 0, 0));
}

TEST(SSHAgentProtocol, SignsWithTheFirstLocalKeyAndPassesItsFlags) {
  // A missing flags field means 0, and bytes after the field are ignored. The value 6 has both
  // SHA-2 bits set and reaches the key unchanged; choosing between them is left to the identity.
  const struct {
    const char* name;
    Bytes request;
    std::uint32_t flags;
  } rows[] = {
      {"no flags field", message(SSHAgent::signRequest, {str("key-A"), str("data")}), 0},
      {"SHA-256", message(SSHAgent::signRequest, {str("key-A"), str("data"), SSHAgentWire::u32(2)}),
       SSHAgent::rsaSHA2_256},
      {"SHA-512", message(SSHAgent::signRequest, {str("key-A"), str("data"), SSHAgentWire::u32(4)}),
       SSHAgent::rsaSHA2_512},
      {"bytes after the flags",
       message(SSHAgent::signRequest,
               {str("key-A"), str("data"), SSHAgentWire::u32(6), bytes("x")}),
       6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Two identities share one blob, and their different signatures show which of them was used.
    auto first = std::make_shared<FakeIdentity>("key-A", "first", "SIG-1");
    auto second = std::make_shared<FakeIdentity>("key-A", "second", "SIG-2");
    // This reply lacks a signature, so a request passed on by mistake would show in the answer as
    // well as in the record.
    Upstream upstream{bytes({SSHAgent::signResponse}), {}};
    EXPECT_THAT(handleAgentRequest(row.request, Identities{first, second}, upstream.function()),
                ElementsAreArray(message(SSHAgent::signResponse, {str("SIG-1")})));
    EXPECT_THAT(first->calls, ElementsAre(std::pair(bytes("data"), row.flags)));
    EXPECT_THAT(second->calls, IsEmpty());
    EXPECT_THAT(upstream.requests, IsEmpty());
  }
}

TEST(SSHAgentProtocol, AnswersFailureWithoutAskingUpstream) {
  // key-A could sign, so the cut requests that name it fail because of their form and not for want
  // of a key.
  auto local = std::make_shared<FakeIdentity>("key-A", "a", "SIG");
  auto refusing = std::make_shared<FakeIdentity>("key-R", "r", std::nullopt);
  const Identities identities = {local, refusing, std::make_shared<ThrowingIdentity>()};
  // Two bytes where the flags should be are an error, unlike no bytes at all, which mean 0. The
  // key blob that is cut short claims nine bytes and has three.
  const struct {
    const char* name;
    Bytes request;
  } rows[] = {
      {"empty request", {}},
      {"local key fails to sign", message(SSHAgent::signRequest, {str("key-R"), str("d")})},
      {"local key throws", message(SSHAgent::signRequest, {str("key-T"), str("d")})},
      {"no key blob", message(SSHAgent::signRequest)},
      {"key blob cut short", message(SSHAgent::signRequest, {bytes({0, 0, 0, 9}), bytes("key")})},
      {"data cut short", message(SSHAgent::signRequest, {str("key-A"), bytes({0, 0, 0, 4, 'd'})})},
      {"data missing", message(SSHAgent::signRequest, {str("key-A")})},
      {"flags cut short", message(SSHAgent::signRequest, {str("key-A"), str("d"), bytes({0, 0})})},
      // The local keys cannot be locked: passing these on would report a lock that does not hold.
      {"lock", message(SSHAgent::lock, {str("passphrase")})},
      {"unlock", message(SSHAgent::unlock, {str("passphrase")})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Answers success, so a forwarded request could not pass for a refusal.
    Upstream upstream{bytes({SSHAgent::success}), {}};
    EXPECT_THAT(handleAgentRequest(row.request, identities, upstream.function()),
                ElementsAre(SSHAgent::failure));
    EXPECT_THAT(upstream.requests, IsEmpty());
  }
  // A request is read to its end before the key is used: the rows with cut data or cut flags name
  // key-A, which must not have signed.
  EXPECT_THAT(local->calls, IsEmpty());
}

TEST(SSHAgentProtocol, PassesEverythingElseUpstreamUnchanged) {
  const Identities identities = {std::make_shared<FakeIdentity>("key-A", "a", "SIG")};
  const Bytes answer = message(SSHAgent::signResponse, {str("UPSTREAM-SIG")});
  // "remove identity" names a local key and still goes upstream, since requests of this kind do
  // not act on the local keys. Message types without a known meaning are passed on too.
  const struct {
    const char* name;
    Bytes request;
  } rows[] = {
      {"sign with a key that is not local",
       message(SSHAgent::signRequest, {str("key-B"), str("d"), SSHAgentWire::u32(4)})},
      {"add identity", message(17, {str("ssh-ed25519"), str("secret"), str("comment")})},
      {"remove identity", message(18, {str("key-A")})},
      {"remove all", message(19)},
      {"extension", message(27, {str("session-bind@openssh.com")})},
      {"success, as a request", message(SSHAgent::success)},
      {"unknown type", message(200, {bytes("whatever")})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Upstream upstream{answer, {}};
    EXPECT_THAT(handleAgentRequest(row.request, identities, upstream.function()),
                ElementsAreArray(answer));
    EXPECT_THAT(upstream.requests, ElementsAre(row.request));
    // No reply and an empty reply are treated alike: the client gets a failure message instead of
    // nothing.
    for (const auto& gone : {std::optional<Bytes>(), std::optional<Bytes>(Bytes{})}) {
      Upstream silent{gone, {}};
      EXPECT_THAT(handleAgentRequest(row.request, identities, silent.function()),
                  ElementsAre(SSHAgent::failure));
    }
    // An empty function means that no upstream is set up.
    EXPECT_THAT(handleAgentRequest(row.request, identities, {}), ElementsAre(SSHAgent::failure));
  }
}

TEST(SSHAgentProtocol, ParsesIdentitiesAnswers) {
  using detail::ListedIdentity;
  // nullopt marks a malformed answer and differs from an empty list, which is a valid one. The
  // type and the count take five bytes, so four are too few. Entries must cover the count, while
  // bytes after them are ignored. In a comment, the stray FF and the cut sequence E2 82 each
  // become one U+FFFD, which is EF BF BD in UTF-8.
  const struct {
    const char* name;
    Bytes answer;
    std::optional<std::vector<ListedIdentity>> expected;
  } rows[] = {
      {"no identities", bytes({12, 0, 0, 0, 0}), std::vector<ListedIdentity>{}},
      {"two", identitiesAnswer({{"k1", "one"}, {"k2", ""}}),
       std::vector<ListedIdentity>{{bytes("k1"), "one"}, {bytes("k2"), ""}}},
      {"trailing bytes ignored",
       message(12, {SSHAgentWire::u32(1), str("k"), str("c"), bytes("zz")}),
       std::vector<ListedIdentity>{{bytes("k"), "c"}}},
      {"comment not UTF-8",
       message(12, {SSHAgentWire::u32(1), str("k"),
                    str("a\xFF"
                        "b\xE2\x82")}),
       std::vector<ListedIdentity>{{bytes("k"),
                                    "a\xEF\xBF\xBD"
                                    "b\xEF\xBF\xBD"}}},
      {"four bytes", bytes({12, 0, 0, 0}), std::nullopt},
      {"wrong type", bytes({5, 0, 0, 0, 0}), std::nullopt},
      {"count beyond the entries", message(12, {SSHAgentWire::u32(2), str("k"), str("c")}),
       std::nullopt},
      {"comment missing", message(12, {SSHAgentWire::u32(1), str("k")}), std::nullopt},
      {"huge count, no entries", bytes({12, 0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detail::parseIdentities(row.answer), row.expected);
  }
}

// Python's UTF-8 decoder replaces each maximal invalid subpart with one U+FFFD, as the
// Unicode standard recommends; ours must agree on arbitrary bytes.
TEST(SSHAgentProtocol, ReplacesInvalidUTF8AsPythonDoes) {
  std::mt19937 random(5);
  // The literals are split because a hex escape swallows all hex digits after it: "\xC2b" would be
  // read as one escape. The second sample holds an encoded surrogate, a value past U+10FFFF,
  // overlong forms and a cut sequence.
  std::vector<Bytes> samples = {bytes("a\xF1\x80\x80\xE1\x80\xC2"
                                      "b\x80"
                                      "c\x80\xBF"
                                      "d"),
                                bytes("\xED\xA0\x80\xF4\x90\x80\x80\xC0\xAF\xE0\x80\x80\xF0\x80")};
  for (int i = 0; i < 300; ++i) {
    // From 0 to 11 bytes, so empty samples occur as well.
    Bytes sample(random() % 12);
    for (auto& b : sample) {
      // Mostly lead and continuation bytes, where the cases are.
      b = static_cast<std::uint8_t>(random() % 4 == 0 ? random() % 0x80 : 0x80 + random() % 0x80);
    }
    samples.push_back(sample);
  }
  std::ostringstream input;
  for (const auto& sample : samples) {
    // Written digit by digit, so that a byte below 16 keeps its leading zero. The shift and the
    // mask yield int, which prints as a number and not as a character.
    for (auto b : sample) input << std::hex << (b >> 4) << (b & 15);
    input << '\n';
  }
  // Hex keeps newlines and zero bytes in a sample from breaking the format of one sample per line.
  // The script splits on newlines and drops just the piece after the last one, so an empty sample
  // still gets its line.
  const auto python = test::runProcess(
      {"python3", "-c",
       "import sys\n"
       "for line in sys.stdin.read().split('\\n')[:-1]:\n"
       "    print(bytes.fromhex(line).decode('utf-8', 'replace').encode('utf-8').hex())\n"},
      input.str());
  ASSERT_EQ(python.status, 0) << python.err;
  std::istringstream lines(python.out);
  // Both sides go through the samples in the same order, one output line for each.
  for (const auto& sample : samples) {
    std::string expectedHex;
    std::getline(lines, expectedHex);
    std::ostringstream actualHex;
    // Unsigned, because a negative char shifted right would stay negative and print as a long run
    // of f digits.
    for (unsigned char c : detail::decodeUTF8Lossy(sample)) {
      actualHex << std::hex << (c >> 4) << (c & 15);
    }
    EXPECT_EQ(actualHex.str(), expectedHex);
  }
}

// Real OpenSSH tools talk to the handler through a socket; the upstream is a real ssh-agent
// that also holds a copy of the local key.
class SSHAgentProtocolPeers : public ::testing::Test {
 protected:
  // The order matters: the upstream agent must be running before keys are added to it, and the key
  // files must exist before allowed_signers is put together from them.
  void SetUp() override {
    upstreamAgent_.emplace((dir_ / "upstream.sock").string());
    // A copy, which the callback then holds by value, so it does not depend on upstreamAgent_ once
    // that has been stopped.
    const std::string upstreamPath = upstreamAgent_->socketPath();
    server_.emplace((dir_ / "ours.sock").string(), Identities{local_, rsa_},
                    [upstreamPath](std::span<const std::uint8_t> request) {
                      return test::agentRoundTrip(upstreamPath, request);
                    });
    // The same key under another comment: if the upstream's copy leaked into our list,
    // "upstream-copy" would show it.
    ASSERT_EQ(test::agentRoundTrip(upstreamPath, local_->addIdentityRequest("upstream-copy")),
              Bytes{SSHAgent::success});
    makeKey("upstream");
    ASSERT_EQ(run({"ssh-add", "-q", path("upstream")}, upstreamPath).status, 0);
    // Only the agent can sign for this key now.
    std::filesystem::remove(dir_ / "upstream");
    // For signing through an agent, ssh-keygen is content with the public key file and asks the
    // agent for the signature.
    test::writeFile(dir_ / "local.pub", local_->publicKeyLine() + "\n");
    test::writeFile(dir_ / "rsa.pub", rsa_->publicKeyLine() + "\n");
    // Each line pairs a principal with a public key. upstream.pub is still there, as only the
    // private file was removed.
    test::writeFile(dir_ / "allowed_signers", "local@vesk " + local_->publicKeyLine() +
                                                  "\nrsa@vesk " + rsa_->publicKeyLine() +
                                                  "\nupstream@vesk " +
                                                  test::readFile(dir_ / "upstream.pub"));
  }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  const std::string& ours() const { return server_->socketPath(); }
  const std::string& upstream() const { return upstreamAgent_->socketPath(); }

  // SSH_AUTH_SOCK decides which agent the tool talks to, ours or the upstream.
  test::ProcessResult run(const std::vector<std::string>& argv, const std::string& agent,
                          std::string_view input = {}) {
    return test::runProcess(argv, input, {"SSH_AUTH_SOCK=" + agent});
  }

  void makeKey(const std::string& name) {
    // The empty passphrase avoids a prompt. The comment is the name plus "-key", which the
    // listings below look for. A failed ASSERT leaves this function but not its caller.
    ASSERT_EQ(test::runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name + "-key",
                                "-f", path(name)})
                  .status,
              0);
  }

  // The comments `ssh-add -l` prints, in order ("256 SHA256:... comment (ED25519)").
  std::vector<std::string> listed(const std::string& agent) {
    const auto result = run({"ssh-add", "-l"}, agent);
    // ssh-add -l also exits non-zero for an agent without keys, so this helper suits agents that
    // hold at least one.
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::vector<std::string> comments;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string bits, fingerprint, comment;
      // The comment is read as a single word, so keys in these tests need comments without blanks.
      words >> bits >> fingerprint >> comment;
      comments.push_back(comment);
    }
    return comments;
  }

  // Signs a fresh file with the key of `publicKeyFile` through our socket; true when
  // `ssh-keygen -Y verify` then accepts the signature for `principal`.
  bool signAndVerify(const std::string& publicKeyFile, const std::string& principal) {
    // A new name for each call, so that a .sig file from an earlier one cannot be taken for this
    // result.
    const std::string file = path("message-" + std::to_string(++messages_));
    const std::string text = "the message " + std::to_string(messages_) + "\n";
    test::writeFile(file, text);
    const auto signing =
        run({"ssh-keygen", "-Y", "sign", "-f", publicKeyFile, "-n", "file", file}, ours());
    // Returns false without recording a failure, so that a test can expect signing to be refused.
    // A signature that was made but does not verify is recorded below.
    if (signing.status != 0) return false;
    // Verification reads the message from standard input, and its namespace "file" has to match
    // the one used for signing.
    const auto verify =
        test::runProcess({"ssh-keygen", "-Y", "verify", "-f", path("allowed_signers"), "-I",
                          principal, "-n", "file", "-s", file + ".sig"},
                         text);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    return verify.status == 0;
  }

  // Members are destroyed in reverse order, so the server and the agent go before the directory
  // that holds their sockets.
  test::TempDir dir_;
  // Shared with the server, so a test can ask the key afterwards how often it signed and with
  // which flags.
  std::shared_ptr<test::LocalKey> local_ = test::LocalKey::ed25519("vesk-local");
  std::shared_ptr<test::LocalKey> rsa_ = test::LocalKey::rsa("vesk-rsa");
  std::optional<test::OpenSSHAgent> upstreamAgent_;
  std::optional<test::AgentSocketServer> server_;
  int messages_ = 0;
};

TEST_F(SSHAgentProtocolPeers, ListsTheLocalKeyFirstThenUpstreamKeysOnce) {
  EXPECT_THAT(listed(upstream()), ElementsAre("upstream-copy", "upstream-key"));
  // Local keys come in the order given to the server. The upstream's copy of the first is hidden,
  // which leaves one key from there.
  EXPECT_THAT(listed(ours()), ElementsAre("vesk-local", "vesk-rsa", "upstream-key"));
}

TEST_F(SSHAgentProtocolPeers, SignaturesVerify) {
  EXPECT_TRUE(signAndVerify(path("local.pub"), "local@vesk"));
  EXPECT_EQ(local_->signatures(), 1);  // signed here, not by the upstream's copy
  EXPECT_TRUE(signAndVerify(path("upstream.pub"), "upstream@vesk"));
  // Unchanged, so this signature came from the upstream, where the private key now lives.
  EXPECT_EQ(local_->signatures(), 1);
  // ssh-keygen asks for SHA-512 and refuses an RSA signature made with SHA-1.
  EXPECT_TRUE(signAndVerify(path("rsa.pub"), "rsa@vesk"));
  EXPECT_EQ(rsa_->lastFlags(), SSHAgent::rsaSHA2_512);
}

TEST_F(SSHAgentProtocolPeers, AddedKeysLandUpstream) {
  makeKey("added");
  const auto add = run({"ssh-add", path("added")}, ours());
  EXPECT_EQ(add.status, 0) << add.err;
  // Our socket took the request but the key is kept upstream. It shows in our own list because
  // that is put together from the upstream's current answer.
  EXPECT_THAT(listed(upstream()), ElementsAre("upstream-copy", "upstream-key", "added-key"));
  EXPECT_THAT(listed(ours()), ElementsAre("vesk-local", "vesk-rsa", "upstream-key", "added-key"));
}

TEST_F(SSHAgentProtocolPeers, RefusesToLockAndLeavesTheUpstreamUnlocked) {
  // Supplies the passphrase without a terminal; SSH_ASKPASS_REQUIRE=force makes ssh-add run it in
  // any case. It needs the execute permission set below.
  test::writeFile(dir_ / "askpass", "#!/bin/sh\necho lock-passphrase\n");
  std::filesystem::permissions(dir_ / "askpass", std::filesystem::perms::owner_all);
  // -x asks the agent to lock and -X to unlock; both have to be refused.
  for (const char* option : {"-x", "-X"}) {
    SCOPED_TRACE(option);
    const auto result = test::runProcess(
        {"ssh-add", option}, {},
        {"SSH_AUTH_SOCK=" + ours(), "SSH_ASKPASS=" + path("askpass"), "SSH_ASKPASS_REQUIRE=force"});
    EXPECT_NE(result.status, 0) << result.out << result.err;
  }
  // A locked ssh-agent lists no keys and does not sign, so a lock that had been passed on would
  // show here.
  EXPECT_THAT(listed(upstream()), ElementsAre("upstream-copy", "upstream-key"));
  EXPECT_TRUE(signAndVerify(path("upstream.pub"), "upstream@vesk"));
}

TEST_F(SSHAgentProtocolPeers, WithTheUpstreamGoneOnlyLocalWorkRemains) {
  // Our server keeps running, and its callback now points to a socket that nobody serves.
  upstreamAgent_->stop();
  EXPECT_THAT(listed(ours()), ElementsAre("vesk-local", "vesk-rsa"));
  EXPECT_TRUE(signAndVerify(path("local.pub"), "local@vesk"));
  // The key is not local, so the request goes upstream and fails; signAndVerify stops at the
  // signing step.
  EXPECT_FALSE(signAndVerify(path("upstream.pub"), "upstream@vesk"));
  makeKey("added");
  EXPECT_NE(run({"ssh-add", path("added")}, ours()).status, 0);
  // Removing all keys is the upstream's work too, so it fails although local keys are still
  // listed.
  EXPECT_NE(run({"ssh-add", "-D"}, ours()).status, 0);
  // Sent as raw messages to see the exact reply: one failure byte, not a closed connection. The
  // last request names a local key and gets the same answer.
  for (const Bytes& request :
       {message(19), message(27, {str("query")}),
        message(18, {SSHAgentWire::string(local_->publicKeyBlob()).value()})}) {
    EXPECT_EQ(test::agentRoundTrip(ours(), request), Bytes{SSHAgent::failure});
  }
}

}  // namespace
}  // namespace vesk
