// Logging in: the stream (Streams.cpp), the SSH handshake, the host key (KnownHosts.cpp), and
// authentication by password, key file, agent, or the agent then the configured or default
// keys, each try noted for the person.

#include "Worker.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesk {

using namespace detail::libssh;

// Logs a worker into a server, one step after another. connect opens the stream, hands its socket
// to a new libssh session, runs the handshake, checks the host key and then calls authenticate;
// the first step that fails ends the login and gives its reason to done. authenticate tries what
// config.auth names, and each try comes back as an Outcome: a success or an error ends the search,
// nullopt moves on to the next key. The session stays blocking until the login is through, then
// turns non-blocking and joins event_. Here attempts is changed only under keyMutex.
std::string detail::libssh::homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr) return entry->pw_dir;
  return "/";
}

namespace {

// How many keys the agent at `socketPath` holds (SSH agent protocol,
// draft-miller-ssh-agent: REQUEST_IDENTITIES 11, IDENTITIES_ANSWER 12); nothing when no
// agent answers there.
std::optional<std::uint32_t> agentKeyCount(const std::string& socketPath) {
  if (socketPath.empty()) return std::nullopt;
  sockaddr_un addr{};
  if (socketPath.size() >= sizeof addr.sun_path) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  const std::uint8_t request[] = {0, 0, 0, 1, 11};
  if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request)) {
    return std::nullopt;
  }
  // Only the start of the answer is read: four bytes of length, one of type, four of key count.
  // The keys themselves stay unread, since the socket is closed right after.
  std::uint8_t head[9];
  std::size_t got = 0;
  // A stream socket may hand over fewer bytes than asked for, so reading goes on until all nine
  // are in; 0 (closed) and -1 (error or timeout) both mean no usable agent.
  while (got < sizeof head) {
    const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
    if (n <= 0) return std::nullopt;
    got += std::size_t(n);
  }
  if (head[4] != 12) return std::nullopt;
  // Big-endian: the bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258 keys.
  return std::uint32_t(head[5]) << 24 | std::uint32_t(head[6]) << 16 | std::uint32_t(head[7]) << 8 |
         std::uint32_t(head[8]);
}

}  // namespace

namespace {

// What one try with a key or the agent came to: logged in, refused (try the next), or a
// failure that ends the login.
using Outcome = std::optional<std::expected<void, TransportError>>;

// Passed through libssh's void pointer to onPassphrase and read back by loadPrivateKey. asked
// tells an encrypted key from an unreadable one, declined tells a missing passphrase from a wrong
// one.
struct PassphraseAsk {
  const LibsshTransport::Options* options;
  std::string path;
  bool asked = false;
  bool declined = false;
};

// libssh asks this for the passphrase of an encrypted key it is importing.
int onPassphrase(const char*, char* buffer, std::size_t length, int, int, void* data) {
  auto* ask = static_cast<PassphraseAsk*>(data);
  ask->asked = true;
  if (!ask->options->askPassphrase) {
    ask->declined = true;
    return -1;
  }
  auto given = ask->options->askPassphrase("Enter passphrase for key '" + ask->path + "': ");
  // The answer must fit the buffer with its closing zero; a longer one is not cut short but counts
  // as declined.
  if (!given || given->size() + 1 > length) {
    ask->declined = true;
    return -1;
  }
  std::memcpy(buffer, given->c_str(), given->size() + 1);
  std::fill(given->begin(), given->end(), '\0');
  return 0;
}

// The private key at `path`, unlocked with `passphrase` or, for an encrypted key, with what
// Options::askPassphrase gives (three tries, as ssh's NumberOfPasswordPrompts); otherwise a
// few words saying why not.
std::expected<KeyPtr, std::string> loadPrivateKey(const std::string& path,
                                                  const std::optional<std::string>& passphrase,
                                                  const LibsshTransport::Options& options) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Made anew for each attempt, so that the flags tell of this attempt alone.
    PassphraseAsk ask{&options, path};
    ssh_key raw = nullptr;
    const int rc = ssh_pki_import_privkey_file(
        path.c_str(), passphrase ? passphrase->c_str() : nullptr, &onPassphrase, &ask, &raw);
    if (rc == SSH_OK) return KeyPtr(raw);
    // A passphrase from the configuration would give the same result again, so there is one
    // attempt with it and no question.
    if (passphrase) return std::unexpected("wrong passphrase or unreadable key");
    if (!ask.asked) return std::unexpected("cannot read the key");
    if (ask.declined) return std::unexpected("encrypted, no passphrase given");
  }
  return std::unexpected("wrong passphrase");
}

}  // namespace

// Leaves the session logged in on success; tried gets the notes in the order of the tries. When
// nothing was accepted, the error is denied if something was put to the server and unavailable if
// nothing could be.
std::expected<void, TransportError> LibsshTransport::Worker::authenticate(
    const SSHConfig& config, const std::string& agentSocket, std::vector<LoginAttempt>& tried) {
  // Turns libssh's code into an Outcome. A partial success counts as a refusal: the server wants a
  // further method, so the search goes on.
  const auto outcome = [&](int rc) -> Outcome {
    switch (rc) {
      case SSH_AUTH_SUCCESS:
        return std::expected<void, TransportError>{};
      case SSH_AUTH_DENIED:
      case SSH_AUTH_PARTIAL:
        return std::nullopt;
      default:
        return std::unexpected(
            TransportError::sftp(std::string("authentication error: ") + ssh_get_error(session_)));
    }
  };
  const auto note = [&](std::string what, std::string result) {
    tried.push_back({std::move(what), std::move(result)});
  };
  const auto denied = std::unexpected(TransportError::authFailed());
  const auto unavailable = std::unexpected(TransportError::authUnavailable());

  // One key file: its certificates and its public half are offered first, so that the
  // passphrase is asked only for a key the server would take. nullopt with `offered`
  // false: nothing could be offered.
  const auto withKeyFile = [&](const std::string& path,
                               const std::optional<std::string>& passphrase, bool named,
                               bool& offered) -> Outcome {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
      if (named) note(path, "no such file");
      return std::nullopt;
    }
    // Filled at most once per file: when a certificate turns out to belong to another key, the
    // next certificate and the plain key use the same unlocked copy, and the passphrase is not
    // asked again.
    std::optional<KeyPtr> key;
    std::string why;
    const auto unlock = [&]() -> bool {
      if (!key) {
        auto loaded = loadPrivateKey(path, passphrase, options_);
        if (!loaded) {
          why = loaded.error();
          return false;
        }
        key = std::move(*loaded);
      }
      return true;
    };
    std::vector<std::string> certificates;
    for (const auto& c : options_.certificateFiles) certificates.push_back(c.string());
    certificates.push_back(path + "-cert.pub");
    for (const auto& certificate : certificates) {
      ssh_key raw = nullptr;
      if (!std::filesystem::exists(certificate, error) ||
          ssh_pki_import_cert_file(certificate.c_str(), &raw) != SSH_OK) {
        continue;
      }
      KeyPtr cert(raw);
      // Asks only whether the server would take this certificate; nothing is signed yet, so the
      // key can stay locked.
      if (ssh_userauth_try_publickey(session_, nullptr, cert.get()) != SSH_AUTH_SUCCESS) continue;
      // why is set now, which skips the public half below and ends in its note, without asking for
      // the passphrase a second time.
      if (!unlock()) break;
      // A certificate for another key does not copy onto this one.
      if (ssh_pki_copy_cert_to_privkey(cert.get(), key->get()) != SSH_OK) continue;
      offered = true;
      auto r = outcome(ssh_userauth_publickey(session_, nullptr, key->get()));
      note(path + " with " + certificate, !r ? "refused" : r->has_value() ? "accepted" : "failed");
      return r;
    }
    ssh_key rawPublic = nullptr;
    const auto publicPath = path + ".pub";
    if (why.empty() && std::filesystem::exists(publicPath, error) &&
        ssh_pki_import_pubkey_file(publicPath.c_str(), &rawPublic) == SSH_OK) {
      KeyPtr pub(rawPublic);
      const int rc = ssh_userauth_try_publickey(session_, nullptr, pub.get());
      if (rc != SSH_AUTH_SUCCESS) {
        offered = true;
        if (auto r = outcome(rc)) return r;
        note(path, "refused");
        return std::nullopt;
      }
    }
    if (!why.empty() || !unlock()) {
      note(path, why);
      return std::nullopt;
    }
    offered = true;
    auto r = outcome(ssh_userauth_publickey(session_, nullptr, key->get()));
    note(path, !r ? "refused" : r->has_value() ? "accepted" : "failed");
    return r;
  };
  // Counts the keys before libssh talks to the agent, so that the note can tell no agent, a silent
  // one, an empty one and refused keys apart. Only an agent with keys sets offered.
  const auto withAgent = [&](bool& offered) -> Outcome {
    const auto keys = agentKeyCount(agentSocket);
    if (!keys) {
      note("the SSH agent", agentSocket.empty() ? "none (no SSH_AUTH_SOCK)" : "not answering");
      return std::nullopt;
    }
    if (*keys == 0) {
      note("the SSH agent", "holds no keys");
      return std::nullopt;
    }
    offered = true;
    ssh_options_set(session_, SSH_OPTIONS_IDENTITY_AGENT, agentSocket.c_str());
    auto r = outcome(ssh_userauth_agent(session_, nullptr));
    const auto count = std::to_string(*keys) + (*keys == 1 ? " key" : " keys");
    note("the SSH agent", !r ? count + ", refused" : r->has_value() ? "accepted" : "failed");
    return r;
  };

  const auto& auth = config.auth.value;
  // Shared by all tries of this login: once true it stays true, and the final error is denied, not
  // unavailable.
  bool offered = false;
  if (const auto* password = std::get_if<SSHConfig::Auth::Password>(&auth)) {
    auto r = outcome(ssh_userauth_password(session_, nullptr, password->password.c_str()));
    note("a password", !r ? "refused" : r->has_value() ? "accepted" : "failed");
    return r ? *r : denied;
  }
  if (const auto* file = std::get_if<SSHConfig::Auth::PrivateKey>(&auth)) {
    if (auto r = withKeyFile(file->path, file->passphrase, true, offered)) return *r;
    return offered ? denied : unavailable;
  }
  if (std::holds_alternative<SSHConfig::Auth::Agent>(auth)) {
    if (auto r = withAgent(offered)) return *r;
    return offered ? denied : unavailable;
  }
  if (std::holds_alternative<SSHConfig::Auth::Auto>(auth)) {
    // identitiesOnly leaves the agent out only when key files are configured; with none, the agent
    // is still asked before the default keys.
    if (!options_.identitiesOnly || options_.identityFiles.empty()) {
      if (auto r = withAgent(offered)) return *r;
    }
    std::vector<std::string> files;
    for (const auto& f : options_.identityFiles) files.push_back(f.string());
    // Default keys are guesses, so one that does not exist is not noted; a configured file that is
    // missing is.
    const bool named = !files.empty();
    if (!named) {
      const auto dir =
          options_.defaultKeyDirectory.value_or(std::filesystem::path(homeDirectory()) / ".ssh");
      for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        files.push_back((dir / name).string());
      }
    }
    for (const auto& path : files) {
      if (auto r = withKeyFile(path, std::nullopt, named, offered)) return *r;
    }
    return offered ? denied : unavailable;
  }
  // Secure Enclave keys exist only on Apple hardware.
  note("a Secure Enclave key", "none on this system");
  return unavailable;
}

void LibsshTransport::Worker::connect(Completion<VoidResult> done, SSHConfig config,
                                      std::string agentSocket, std::shared_ptr<DropSlot> drop) {
  teardown("reconnecting", true);
  {
    std::lock_guard lock(keyMutex);
    attempts.clear();
  }
  if (std::holds_alternative<SSHConfig::Auth::SecureEnclave>(config.auth.value)) {
    std::lock_guard lock(keyMutex);
    attempts.push_back({"a Secure Enclave key", "none on this system"});
    done(std::unexpected(TransportError::authUnavailable()));
    return;
  }
  auto stream = openStream(config.host, config.port, options_);
  if (!stream) {
    done(std::unexpected(TransportError::sftp(stream.error())));
    return;
  }
  session_ = ssh_new();
  // No session exists yet to close the socket, so it is closed by hand.
  if (session_ == nullptr) {
    ::close((*stream)->fd());
    done(std::unexpected(TransportError::sftp("out of memory for a session")));
    return;
  }
  stream_ = std::move(*stream);
  const std::string knownHosts =
      config.knownHostsPath.value_or(homeDirectory() + "/.ssh/known_hosts");
  const int port = int(config.port);
  // libssh takes whole seconds; rounding up turns 1500 into 2 and keeps 1 from becoming 0.
  const long timeout = long((options_.connectTimeout.count() + 999) / 1000);
  const int no = 0;
  int fd = stream_->fd();
  // With 0, libssh does not read the ssh configuration files itself, so that they cannot override
  // the options set here.
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session_, SSH_OPTIONS_HOST, config.host.c_str());
  ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session_, SSH_OPTIONS_USER, config.username.c_str());
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str());
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
  ssh_set_blocking(session_, 1);

  const auto fail = [&](TransportError error) {
    ssh_free(session_);  // closes the socket too
    session_ = nullptr;
    stream_.reset();
    done(std::unexpected(std::move(error)));
  };
  if (ssh_connect(session_) != SSH_OK) {
    // Built before fail, because the text of ssh_get_error belongs to the session that fail frees.
    std::string message =
        "SSH handshake with " + config.host + " failed: " + ssh_get_error(session_);
    if (auto early = stream_->endedEarly()) message = *early;
    fail(TransportError::sftp(message));
    return;
  }
  // Must come before authenticate, so that no password or signature goes to a host whose key was
  // not accepted.
  if (auto known = checkHostKey(config, knownHosts); !known) {
    ssh_disconnect(session_);
    fail(known.error());
    return;
  }
  // Gathered without the lock and put into attempts in one move, refused logins included, so that
  // keyMutex is not held while the server is waited for.
  std::vector<LoginAttempt> tried;
  auto authed = authenticate(config, agentSocket, tried);
  {
    std::lock_guard lock(keyMutex);
    attempts = std::move(tried);
  }
  if (!authed) {
    ssh_disconnect(session_);
    fail(authed.error());
    return;
  }
  ssh_set_blocking(session_, 0);
  // The session joins the event loop only after the login, so fail never has to take it out again.
  ssh_event_add_session(event_, session_);
  inEvent_ = true;
  lastKeepalive_ = Clock::now();
  lastHeardNs = lastKeepalive_.time_since_epoch().count();
  dropExecutor_ = done.executor();
  dropSlot_ = std::move(drop);
  connected = true;
  done({});
}

}  // namespace vesk
