// Logging in: our own TCP connect (so a failure to reach the server says so in the words
// the reconnect logic looks for), the SSH handshake, and authentication by password, key
// file, agent or the default keys.

#include "Worker.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

std::string detail::libssh::homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr) return entry->pw_dir;
  return "/";
}

namespace {

std::string endpointText(const sockaddr* addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

void tuneSocket(int fd, const LibsshTransport::Options& options) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  const int idle = std::max(1, int(options.keepaliveInterval.count() / 1000));
  const int count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  const auto userTimeout = static_cast<unsigned>(options.deadPeerTimeout.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// Our own resolve and connect, so that a failure to reach the server carries exactly one of
// the phrases the reconnect logic looks for: "dns resolution", "socket()", "connect()
// failed", "connect() timed out". The socket is left non-blocking, as libssh keeps its own.
std::expected<int, std::string> tcpConnect(const std::string& host, std::int64_t port,
                                           const LibsshTransport::Options& options) {
  if (port < 1 || port > 65535) {
    return std::unexpected("connect() failed: port " + std::to_string(port) + " is out of range");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    return std::unexpected("dns resolution failed for " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::string lastError = "dns resolution found no address for " + host;
  const auto deadline = Clock::now() + options.connectTimeout;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = "socket() failed: " + errnoText(errno);
      continue;
    }
    const std::string where = endpointText(ai->ai_addr);
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        ready = ::poll(&p, 1, int(std::max<std::int64_t>(0, left.count())));
        if (ready >= 0 || errno != EINTR) break;
      }
      if (ready == 0) {
        ::close(fd);
        lastError = "connect() timed out after " + std::to_string(options.connectTimeout.count()) +
                    " ms (" + where + ")";
        continue;
      }
      socklen_t len = sizeof err;
      err = 0;
      if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      ::close(fd);
      lastError = "connect() failed: " + errnoText(err) + " (" + where + ")";
      continue;
    }
    tuneSocket(fd, options);
    return fd;
  }
  return std::unexpected(lastError);
}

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
  std::uint8_t head[9];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
    if (n <= 0) return std::nullopt;
    got += std::size_t(n);
  }
  if (head[4] != 12) return std::nullopt;
  return std::uint32_t(head[5]) << 24 | std::uint32_t(head[6]) << 16 | std::uint32_t(head[7]) << 8 |
         std::uint32_t(head[8]);
}

}  // namespace

std::expected<void, TransportError> LibsshTransport::Worker::authenticate(
    const SSHConfig& config, const std::string& agentSocket) {
  const auto outcome = [&](int rc) -> std::optional<std::expected<void, TransportError>> {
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
  const auto withKey = [&](ssh_key key) {
    return outcome(ssh_userauth_publickey(session_, nullptr, key));
  };
  const auto withAgent = [&]() -> std::optional<std::expected<void, TransportError>> {
    ssh_options_set(session_, SSH_OPTIONS_IDENTITY_AGENT, agentSocket.c_str());
    return outcome(ssh_userauth_agent(session_, nullptr));
  };
  const auto agentUsable = [&] {
    const auto keys = agentKeyCount(agentSocket);
    return keys && *keys > 0;
  };
  const auto denied = std::unexpected(TransportError::authFailed());
  const auto unavailable = std::unexpected(TransportError::authUnavailable());

  const auto& auth = config.auth.value;
  if (const auto* password = std::get_if<SSHConfig::Auth::Password>(&auth)) {
    auto r = outcome(ssh_userauth_password(session_, nullptr, password->password.c_str()));
    return r ? *r : denied;
  }
  if (const auto* file = std::get_if<SSHConfig::Auth::PrivateKey>(&auth)) {
    ssh_key raw = nullptr;
    // No callback: a key that needs a passphrase we were not given cannot be unlocked.
    if (ssh_pki_import_privkey_file(file->path.c_str(),
                                    file->passphrase ? file->passphrase->c_str() : nullptr, nullptr,
                                    nullptr, &raw) != SSH_OK) {
      return unavailable;
    }
    KeyPtr key(raw);
    auto r = withKey(key.get());
    return r ? *r : denied;
  }
  if (std::holds_alternative<SSHConfig::Auth::Agent>(auth)) {
    if (!agentUsable()) return unavailable;
    auto r = withAgent();
    return r ? *r : denied;
  }
  if (std::holds_alternative<SSHConfig::Auth::Auto>(auth)) {
    bool offered = false;
    if (agentUsable()) {
      offered = true;
      if (auto r = withAgent()) return *r;
    }
    const auto dir =
        options_.defaultKeyDirectory.value_or(std::filesystem::path(homeDirectory()) / ".ssh");
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
      const auto path = (dir / name).string();
      ssh_key raw = nullptr;
      if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK) {
        continue;
      }
      KeyPtr key(raw);
      offered = true;
      if (auto r = withKey(key.get())) return *r;
    }
    if (!offered) return unavailable;
    return denied;
  }
  // Secure Enclave keys exist only on Apple hardware.
  return unavailable;
}

void LibsshTransport::Worker::connect(Completion<VoidResult> done, SSHConfig config,
                                      std::string agentSocket) {
  teardown("reconnecting", true);
  if (std::holds_alternative<SSHConfig::Auth::SecureEnclave>(config.auth.value)) {
    done(std::unexpected(TransportError::authUnavailable()));
    return;
  }
  auto fd = tcpConnect(config.host, config.port, options_);
  if (!fd) {
    done(std::unexpected(TransportError::sftp(fd.error())));
    return;
  }
  session_ = ssh_new();
  if (session_ == nullptr) {
    ::close(*fd);
    done(std::unexpected(TransportError::sftp("out of memory for a session")));
    return;
  }
  const std::string knownHosts =
      config.knownHostsPath.value_or(homeDirectory() + "/.ssh/known_hosts");
  const int port = int(config.port);
  const long timeout = long((options_.connectTimeout.count() + 999) / 1000);
  const int no = 0;
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session_, SSH_OPTIONS_HOST, config.host.c_str());
  ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session_, SSH_OPTIONS_USER, config.username.c_str());
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str());
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(session_, SSH_OPTIONS_FD, &*fd);
  ssh_set_blocking(session_, 1);

  const auto fail = [&](TransportError error) {
    ssh_free(session_);  // closes the socket too
    session_ = nullptr;
    done(std::unexpected(std::move(error)));
  };
  if (ssh_connect(session_) != SSH_OK) {
    fail(TransportError::sftp("SSH handshake with " + config.host +
                              " failed: " + ssh_get_error(session_)));
    return;
  }
  if (auto known = checkHostKey(config, knownHosts); !known) {
    ssh_disconnect(session_);
    fail(known.error());
    return;
  }
  if (auto authed = authenticate(config, agentSocket); !authed) {
    ssh_disconnect(session_);
    fail(authed.error());
    return;
  }
  ssh_set_blocking(session_, 0);
  ssh_event_add_session(event_, session_);
  inEvent_ = true;
  lastKeepalive_ = Clock::now();
  connected = true;
  done({});
}

}  // namespace vesk
