/*
 * Plays both ends of the agent protocol over Unix sockets. agentRoundTrip sends one request and
 * reads one reply; OpenSSHAgent runs the real program to answer it, while AgentSocketServer passes
 * each request to handleAgentRequest with its identities and upstream. LocalKey is such an
 * identity, building its blobs and signatures with OpenSSL. Both directions share the framing in
 * readMessage and writeMessage, a 4-byte big-endian length before the body. Failures on a client's
 * socket give an empty result, while failing to start ssh-agent or to make a key throws.
 */
#include "support/SSHAgentPeer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk::test {
namespace {

// OpenSSH's agent refuses messages above 256 KiB; so do we.
constexpr std::uint32_t kMaxMessage = 256 * 1024;

// Returns a connected descriptor that the caller must close, or -1 on failure.
int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused, so the zeroed array still ends in a NUL after the copy.
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream read may return fewer bytes than asked for, so this loops until size is used up. End of
// stream gives false; a size of 0 gives true without reading, which lets an empty body through.
bool readExactly(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const auto n = ::read(fd, out, size);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and end the test
    // program.
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<Bytes> readMessage(int fd) {
  std::uint8_t head[4];
  if (!readExactly(fd, head, 4)) return std::nullopt;
  // The most significant byte comes first: 00 00 01 02 is 1 * 256 + 2 = 258.
  const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | head[3];
  // The length is checked before the body is allocated, so a bad header cannot ask for gigabytes.
  if (length > kMaxMessage) return std::nullopt;
  Bytes body(length);
  if (!readExactly(fd, body.data(), length)) return std::nullopt;
  return body;
}

bool writeMessage(int fd, std::span<const std::uint8_t> body) {
  Bytes framed = SSHAgentWire::u32(static_cast<std::uint32_t>(body.size()));
  framed.insert(framed.end(), body.begin(), body.end());
  return writeAll(fd, framed);
}

Bytes string(std::span<const std::uint8_t> bytes) { return SSHAgentWire::string(bytes).value(); }
Bytes string(std::string_view text) { return SSHAgentWire::string(text).value(); }

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

std::optional<Bytes> agentRoundTrip(const std::string& socketPath,
                                    std::span<const std::uint8_t> request) {
  const int fd = connectTo(socketPath);
  if (fd < 0) return std::nullopt;
  std::optional<Bytes> reply;
  // The reply is awaited only if the whole request went out; the descriptor is closed either way.
  if (writeMessage(fd, request)) reply = readMessage(fd);
  ::close(fd);
  return reply;
}

OpenSSHAgent::OpenSSHAgent(std::string socketPath) : socketPath_(std::move(socketPath)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // -D prints the environment lines on its standard output; nobody reads them.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {"ssh-agent", "-D", "-a", socketPath_};
  // args points into the strings of argv, so argv must stay unchanged until the spawn returns.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, "ssh-agent", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start ssh-agent");
  // The socket file appears at bind, a moment before the agent listens: wait for a connect.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int probe = -1;
  while ((probe = connectTo(socketPath_)) < 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // A constructor that throws gets no destructor call, so the child has to be stopped here.
      stop();
      throw std::runtime_error("ssh-agent did not listen");
    }
    ::usleep(10'000);
  }
  ::close(probe);
}

OpenSSHAgent::~OpenSSHAgent() { stop(); }

// May be called more than once: pid_ becomes -1 after the first stop. The guard matters, because
// kill() with -1 would signal every process the user may signal, and with 0 the test's own group.
void OpenSSHAgent::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Waiting reaps the child; a signal that interrupts the wait only repeats it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  ::unlink(socketPath_.c_str());
}

AgentSocketServer::AgentSocketServer(std::string socketPath,
                                     std::vector<std::shared_ptr<const AgentIdentity>> identities,
                                     AgentUpstream upstream)
    : identities_(std::move(identities)), upstream_(std::move(upstream)) {
  // Started last, since converse reads identities_ and upstream_. server_ is also the last member,
  // so it is destroyed before them. The callback holds this, so the object must not move.
  server_.emplace(std::move(socketPath), [this](int fd) { converse(fd); });
}

void AgentSocketServer::converse(int fd) {
  for (;;) {
    // A client may hold its connection open: stop when the server is asked to.
    pollfd fds[2] = {{fd, POLLIN, 0}, {server_->stopFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The stop request is looked at before the client's data, so a client that keeps sending
    // cannot hold the server up.
    if (fds[1].revents != 0) return;
    const auto request = readMessage(fd);
    if (!request) return;
    if (!writeMessage(fd, handleAgentRequest(*request, identities_, upstream_))) return;
  }
}

// Takes over the EVP_PKEY, which the destructor frees. OpenSSL's key generation returns null on
// failure, and that becomes an exception here.
LocalKey::LocalKey(void* key, bool isRSA, std::string comment)
    : key_(key), isRSA_(isRSA), comment_(std::move(comment)) {
  if (key_ == nullptr) throw std::runtime_error("key generation failed");
}

std::shared_ptr<LocalKey> LocalKey::ed25519(std::string comment) {
  return std::shared_ptr<LocalKey>(
      new LocalKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), false, std::move(comment)));
}

// The bit count is a variadic argument that OpenSSL reads as size_t, so a plain int would not do.
std::shared_ptr<LocalKey> LocalKey::rsa(std::string comment) {
  return std::shared_ptr<LocalKey>(new LocalKey(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}), true, std::move(comment)));
}

LocalKey::~LocalKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// Wire forms: RFC 8709 for Ed25519 (string "ssh-ed25519", string key), RFC 4253 section 6.6
// for RSA (string "ssh-rsa", mpint e, mpint n).
Bytes LocalKey::publicKeyBlob() const {
  auto* key = static_cast<EVP_PKEY*>(key_);
  if (!isRSA_) {
    std::uint8_t raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &size);
    Bytes blob = string("ssh-ed25519");
    append(blob, string(std::span(raw, size)));
    return blob;
  }
  Bytes blob = string("ssh-rsa");
  for (const char* name : {"e", "n"}) {
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key, name, &number);
    // An mpint is two's complement: a leading zero keeps a set top bit positive.
    Bytes magnitude(1 + static_cast<std::size_t>(BN_num_bytes(number)), 0);
    BN_bn2bin(number, magnitude.data() + 1);
    BN_free(number);
    // One spare zero byte was put in front. The exponent 65537 is 00 01 00 01 at this point and
    // loses the zero, as 01 has its top bit clear; a 2048-bit modulus has it set and keeps all 257
    // bytes.
    if ((magnitude[1] & 0x80) == 0) magnitude.erase(magnitude.begin());
    append(blob, string(magnitude));
  }
  return blob;
}

// RSA: RFC 8332 names the hashes the flags ask for; neither flag means SHA-1 ("ssh-rsa").
std::expected<Bytes, AgentIdentity::SignError> LocalKey::sign(std::span<const std::uint8_t> data,
                                                              std::uint32_t flags) const {
  // Counted before signing, so failed attempts count as well. The counters are mutable atomics
  // because sign() is const and may run on the server's thread while the test reads them.
  ++signatures_;
  lastFlags_ = flags;
  // Ed25519 does its own hashing, and OpenSSL wants a null digest for it.
  const EVP_MD* digest = nullptr;
  std::string_view algorithm = "ssh-ed25519";
  if (isRSA_) {
    // SHA-512 is tested first, so it wins when both flags are set.
    if ((flags & SSHAgent::rsaSHA2_512) != 0) {
      digest = EVP_sha512();
      algorithm = "rsa-sha2-512";
    } else if ((flags & SSHAgent::rsaSHA2_256) != 0) {
      digest = EVP_sha256();
      algorithm = "rsa-sha2-256";
    } else {
      digest = EVP_sha1();
      algorithm = "ssh-rsa";
    }
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t size = 0;
  Bytes signature;
  // The first EVP_DigestSign has no output buffer and only reports the largest size; the second
  // one signs and sets the real size, to which the buffer is then cut.
  bool ok =
      context != nullptr &&
      EVP_DigestSignInit(context, nullptr, digest, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
      EVP_DigestSign(context, nullptr, &size, data.data(), data.size()) == 1;
  if (ok) {
    signature.resize(size);
    ok = EVP_DigestSign(context, signature.data(), &size, data.data(), data.size()) == 1;
    signature.resize(size);
  }
  EVP_MD_CTX_free(context);
  if (!ok) return std::unexpected(SignError::failed);
  Bytes blob = string(algorithm);
  append(blob, string(signature));
  return blob;
}

std::string LocalKey::publicKeyLine() const {
  const Bytes blob = publicKeyBlob();
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // An Ed25519 blob is 4 + 11 + 4 + 32 = 51 bytes, hence 68 characters and the NUL, which the
  // resize drops.
  std::string base64(4 * ((blob.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), blob.data(),
                                static_cast<int>(blob.size()));
  base64.resize(static_cast<std::size_t>(n));
  return std::string(isRSA_ ? "ssh-rsa " : "ssh-ed25519 ") + base64 + " " + comment_;
}

// SSH_AGENTC_ADD_IDENTITY with an Ed25519 key: string type, string public key, string private
// key (seed then public key, 64 bytes), string comment.
Bytes LocalKey::addIdentityRequest(std::string_view comment) const {
  std::uint8_t pub[32], seed[32];
  std::size_t pubSize = sizeof pub, seedSize = sizeof seed;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), pub, &pubSize);
  EVP_PKEY_get_raw_private_key(static_cast<EVP_PKEY*>(key_), seed, &seedSize);
  Bytes secret(seed, seed + seedSize);
  secret.insert(secret.end(), pub, pub + pubSize);
  Bytes request{17};
  append(request, string("ssh-ed25519"));
  append(request, string(std::span(pub, pubSize)));
  append(request, string(secret));
  // The comment sent is the argument and not comment_, so the other agent can list the same key
  // under another name.
  append(request, string(comment));
  return request;
}

}  // namespace vesk::test
