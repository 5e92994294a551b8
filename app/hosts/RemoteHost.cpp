// HOST as a person names it, resolved and connected.

#include "hosts/RemoteHost.hpp"

#include "common/Files.hpp"
#include "common/Paths.hpp"
#include "common/VisibleText.hpp"
#include "hosts/HostsFile.hpp"
#include <vesk/core/SSHConfigParser.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <variant>

namespace vesk::app {

namespace {

struct HostName {
  std::optional<std::string> user;
  std::string name;
  std::optional<std::int64_t> port;
};

std::optional<std::int64_t> parsePort(std::string_view text) {
  std::int64_t port = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, port);
  if (text.empty() || ec != std::errc() || ptr != end || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

bool plainText(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; });
}

std::expected<HostName, std::string> splitHost(std::string_view text) {
  HostName out;
  std::string_view rest = text;
  if (const auto at = rest.find('@'); at != std::string_view::npos) {
    out.user = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
    if (out.user->empty()) return std::unexpected("no user before @ in " + quotedText(text));
  }
  std::string_view portText;
  bool hasPort = false;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected("no ] after [ in " + quotedText(text));
    }
    const auto after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return std::unexpected("unexpected text after ] in " + quotedText(text));
    }
    hasPort = !after.empty();
    if (hasPort) portText = after.substr(1);
    out.name = std::string(rest.substr(1, close - 1));
  } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
    const auto colon = rest.find(':');
    hasPort = true;
    portText = rest.substr(colon + 1);
    out.name = std::string(rest.substr(0, colon));
  } else {
    out.name = std::string(rest);  // a bare IPv6 address has several colons and no port
  }
  if (hasPort) {
    out.port = parsePort(portText);
    if (!out.port) {
      return std::unexpected("bad port " + quotedText(portText) + " (1 to 65535)");
    }
  }
  if (out.name.empty()) return std::unexpected("no host name in " + quotedText(text));
  if (!plainText(out.name) || out.name.starts_with('-') ||
      (out.user && (!plainText(*out.user) || out.user->starts_with('-')))) {
    return std::unexpected("bad host " + quotedText(text));
  }
  return out;
}

}  // namespace

SSHConfig::Auth loginAuth(const LoginOptions& login) {
  if (login.identity) return {SSHConfig::Auth::PrivateKey{login.identity->string(), std::nullopt}};
  return {SSHConfig::Auth::Auto{}};
}

HostOptions defaultHostOptions() { return HostOptions{defaultLoginOptions(), {}}; }

std::expected<SSHConfig, std::string> resolveHost(std::string_view host,
                                                  const HostOptions& options) {
  auto written = splitHost(host);
  if (!written) return std::unexpected(written.error());

  std::string address = written->name;
  std::optional<std::string> savedUser;
  std::optional<std::int64_t> savedPort;
  std::error_code error;
  if (std::filesystem::exists(options.hostsFile, error)) {
    auto hosts = loadHostsFile(options.hostsFile);
    if (!hosts) return std::unexpected(hosts.error());
    const auto saved = std::find_if(hosts->begin(), hosts->end(),
                                    [&](const SavedHost& h) { return h.name == written->name; });
    if (saved != hosts->end()) {
      address = saved->address;
      savedUser = saved->user;
      savedPort = saved->port;
    }
  }

  // Far beyond any real ssh configuration; keeps a wrong path (a disk image) from being read.
  constexpr std::size_t maxConfigBytes = 16 * 1024 * 1024;
  auto configText = readFileIfPresent(options.sshConfigFile, maxConfigBytes);
  if (!configText) return std::unexpected(configText.error());
  const auto fromConfig = SSHConfigParser::resolve(configText->value_or(""), address);

  SSHConfig config;
  config.host = fromConfig.hostName;
  config.username = written->user.value_or(savedUser.value_or(fromConfig.user.value_or("")));
  if (config.username.empty()) config.username = localUserName();
  config.port = written->port.value_or(savedPort.value_or(fromConfig.port.value_or(22)));
  config.auth = loginAuth(options);
  config.knownHostsPath = options.knownHostsPath;
  if (config.host.empty() || !plainText(config.host) || config.host.starts_with('-')) {
    return std::unexpected("bad host name " + quotedText(config.host) + " for " + quotedText(host));
  }
  return config;
}

std::string describeConnectFailure(const TransportError& error, const LibsshTransport& transport,
                                   std::string_view host) {
  const std::string shown = quotedText(host);
  if (error.is<TransportError::HostKeyMismatch>()) {
    return shown +
           " offered a host key different from the one on record: the connection may be "
           "intercepted; if the key really changed, remove the old one from your known_hosts "
           "(ssh-keygen -R) and connect again";
  }
  if (error.is<TransportError::AuthFailed>()) {
    return shown + " refused our keys (the SSH agent's, then ~/.ssh/id_*)";
  }
  if (error.is<TransportError::AuthUnavailable>()) {
    return "no key to log in to " + shown +
           " with: no SSH agent with keys and no unencrypted key in ~/.ssh";
  }
  if (const auto key = transport.unknownHostKey(); key && error.is<TransportError::Sftp>()) {
    return shown + " is not a known host: it offered the " + key->type + " key " +
           key->fingerprint + ", which is not in " + key->knownHostsPath +
           "; if that is the host's key, accept it once with `vesk connect " + std::string(host) +
           "` (or ssh) and run this again";
  }
  if (const auto* sftp = std::get_if<TransportError::Sftp>(&error.value)) {
    return "cannot reach " + shown + ": " + sftp->message;
  }
  return "cannot reach " + shown + ": " + describe(error);
}

RemoteHost::RemoteHost(std::string name, SSHConfig config, const LibsshTransport::Options& options)
    : name_(std::move(name)),
      config_(std::move(config)),
      transport_(std::make_shared<LibsshTransport>(options)) {}

RemoteHost::~RemoteHost() {
  try {
    run(transport_->disconnect());
  } catch (...) {
    // Leaving anyway; the transport's destructor drops the connection.
  }
  transport_.reset();
}

void RemoteHost::run(asio::awaitable<void> op) {
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  drive([&] { return finished; });
  if (failure) std::rethrow_exception(failure);
}

std::expected<std::unique_ptr<RemoteHost>, std::string> RemoteHost::connect(
    std::string_view host, const HostOptions& options) {
  auto config = resolveHost(host, options);
  if (!config) return std::unexpected(config.error());
  std::unique_ptr<RemoteHost> remote(
      new RemoteHost(std::string(host), std::move(*config), options.transport));
  auto connected = remote->run(remote->transport_->connect(remote->config_));
  if (!connected) {
    return std::unexpected(describeConnectFailure(connected.error(), *remote->transport_, host));
  }
  return remote;
}

}  // namespace vesk::app
