// HOST as a person names it, resolved and connected.

#include "hosts/RemoteHost.hpp"

#include "common/Files.hpp"
#include "common/Paths.hpp"
#include "common/VisibleText.hpp"
#include "hosts/HostsFile.hpp"
#include "hosts/OpenSSHConfig.hpp"
#include <vesk/core/SSHConfigParser.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <termios.h>
#include <unistd.h>
#include <variant>

namespace vesk::app {

namespace {

// HOST taken apart as written. An absent user or port is kept apart from a given one, so that
// resolveRoute can fill the gap from the saved host or from ssh.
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

// True for empty text too, so callers that need a word test for emptiness themselves.
bool plainText(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; });
}

// Splits [USER@]NAME[:PORT], where NAME may stand in brackets: "deploy@[::1]:2222" gives user
// "deploy", name "::1" and port 2222. The user is cut off first, so the colon rules below see only
// the name and port.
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
    // hasPort records that a colon was written, even with nothing after it. "[::1]:" and "web-1:"
    // therefore fail as bad ports instead of quietly getting the default.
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
  // The name and user later become arguments of ssh, where a leading "-" would read as an option.
  // An absent user is fine; an empty one was refused above.
  if (!plainText(out.name) || out.name.starts_with('-') ||
      (out.user && (!plainText(*out.user) || out.user->starts_with('-')))) {
    return std::unexpected("bad host " + quotedText(text));
  }
  return out;
}

// What %-tokens and ~ stand for in the user's configuration (ssh_config(5), TOKENS).
struct Tokens {
  std::string host;      // %h: the host name connected to
  std::string original;  // %n: the name as given
  std::string user;      // %r: the remote user
  std::int64_t port = 22;
};

// Replaces tokens in one pass, so inserted text is not expanded again. With `tilde` set,
// "~/.ssh/%r" for user "deploy" and home /home/u becomes "/home/u/.ssh/deploy". Just a bare "~" or
// a leading "~/" is replaced; "~other/key" stays as written.
std::string expandTokens(std::string_view text, const Tokens& tokens, bool tilde) {
  std::string out;
  if (tilde && (text == "~" || text.starts_with("~/"))) {
    out = homeDir().string();
    text.remove_prefix(1);
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" at the very end has no letter to look at and is copied as it is, which also keeps the
    // ++i below inside the text.
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    // The increment consumes the letter along with the "%", so "%%h" comes out as the literal "%h"
    // and not as the host.
    switch (text[++i]) {
      case '%':
        out += '%';
        break;
      case 'd':
        out += homeDir().string();
        break;
      case 'h':
        out += tokens.host;
        break;
      case 'n':
        out += tokens.original;
        break;
      case 'p':
        out += std::to_string(tokens.port);
        break;
      case 'r':
        out += tokens.user;
        break;
      case 'u':
        out += localUserName();
        break;
      case 'i':
        out += std::to_string(::getuid());
        break;
      case 'l':
      case 'L': {
        // The array starts zeroed and gethostname is given one byte less than its size, so the
        // name ends in a NUL even if it was cut short.
        char name[256] = "";
        ::gethostname(name, sizeof name - 1);
        std::string local = name;
        // %L is the part before the first dot; without a dot, find gives npos and substr keeps the
        // whole name.
        if (text[i] == 'L') local = local.substr(0, local.find('.'));
        out += local;
        break;
      }
      default:  // a token vesk does not know stays as written
        out += '%';
        out += text[i];
    }
  }
  return out;
}

// ssh -G lists ssh's own default keys when the configuration names none; those leave the
// transport to its defaults (and to a test's key directory).
bool defaultIdentityList(const std::vector<std::string>& files) {
  static constexpr std::string_view names[] = {
      "id_rsa", "id_ecdsa", "id_ecdsa_sk", "id_ed25519", "id_ed25519_sk", "id_xmss", "id_dsa"};
  // `next` only moves forward, so the files must be a subsequence of `names` in the same order.
  // id_rsa, id_ed25519, id_xmss, id_dsa passes; the same files with id_dsa first fail, because
  // nothing is left to match after it.
  std::size_t next = 0;
  for (const auto& file : files) {
    while (next < std::size(names) && file != "~/.ssh/" + std::string(names[next])) ++next;
    if (next == std::size(names)) return false;
    ++next;
  }
  // A short list counts as the person's own choice even when its names are default ones: a lone
  // "~/.ssh/id_rsa" gives false and is handed to the transport.
  return files.size() >= 4;
}

// ProxyJump through OpenSSH, as ssh itself does it: the last hop forwards to the target
// (-W), the hops before it are ssh's own -J.
std::vector<std::string> jumpCommand(std::string_view jumps, const SSHConfig& target,
                                     const HostOptions& options, bool explicitConfig) {
  // `jumps` must not be empty, since hops.back() is used below; parseOpenSSHSettings keeps that by
  // making an empty ProxyJump absent. For "a,b,c" the command gets -J a,b and has c as its
  // destination.
  std::vector<std::string> hops;
  while (!jumps.empty()) {
    const auto comma = jumps.find(',');
    hops.emplace_back(jumps.substr(0, comma));
    if (comma == std::string_view::npos) break;
    jumps.remove_prefix(comma + 1);
  }
  std::vector<std::string> argv{options.sshProgram};
  // Without -F, ssh would look the hops up in its usual files and not in the one the person named.
  if (explicitConfig) argv.insert(argv.end(), {"-F", options.sshConfigFile.string()});
  if (hops.size() > 1) {
    std::string earlier;
    for (std::size_t i = 0; i + 1 < hops.size(); ++i) earlier += (i > 0 ? "," : "") + hops[i];
    argv.insert(argv.end(), {"-J", earlier});
  }
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and 22 become
  // "[::1]:22".
  const bool v6 = target.host.find(':') != std::string::npos;
  const std::string to =
      (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
  // The URI form carries a hop's user and port (user@host:port) as a destination.
  const auto& last = hops.back();
  argv.insert(argv.end(), {"-W", to, "--", last.starts_with("ssh://") ? last : "ssh://" + last});
  return argv;
}

}  // namespace

SSHConfig::Auth loginAuth(const LoginOptions& login) {
  if (login.identity) return {SSHConfig::Auth::PrivateKey{login.identity->string(), std::nullopt}};
  return {SSHConfig::Auth::Auto{}};
}

HostOptions defaultHostOptions() {
  HostOptions options{defaultLoginOptions(), {}};
  options.transport.askPassphrase = askPassphraseOnTerminal;
  return options;
}

// Talks to the controlling terminal and not to standard input, so a prompt works while input is
// redirected. Without such a terminal, or when the answer is empty or cut off by end of input, the
// result is nothing.
std::optional<std::string> askPassphraseOnTerminal(const std::string& prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every way out, including an exception thrown while the line grows.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  termios saved{};
  const bool terminal = ::tcgetattr(fd, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    // ECHONL has to go as well, since in canonical mode it echoes the newline even with ECHO off.
    // ICANON leaves erasing and line editing to the terminal, so the loop below sees finished
    // lines.
    quiet.c_lflag &= tcflag_t(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)writeAll(fd, visibleText(prompt));
  std::string line;
  char c = 0;
  bool ended = false;
  for (;;) {
    const auto n = ::read(fd, &c, 1);
    // A signal can interrupt the read without any input being lost, so it is tried again instead
    // of ending the prompt.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    if (c == '\n' || c == '\r') break;
    line += c;
  }
  // The saved settings come back before any return below, or the person's shell would be left
  // without echo. The newline written next stands in for the one that was typed but not shown.
  if (terminal) ::tcsetattr(fd, TCSAFLUSH, &saved);
  (void)writeAll(fd, "\n");
  if (ended || line.empty()) return std::nullopt;
  return line;
}

// Works in layers: HOST is split, a saved host fills the gaps, then ssh (or, failing that, vesk's
// own parser) resolves the address. For user and port, `options` beats what HOST says, which beats
// the saved host: "deploy@web-1" with options.user "root" logs in as root.
std::expected<HostRoute, std::string> resolveRoute(std::string_view host,
                                                   const HostOptions& options) {
  auto written = splitHost(host);
  if (!written) return std::unexpected(written.error());
  // This user did not pass through splitHost, so the same rules are applied here before it reaches
  // ssh's argument list.
  if (options.user &&
      (!plainText(*options.user) || options.user->empty() || options.user->starts_with('-'))) {
    return std::unexpected("bad user " + quotedText(*options.user));
  }

  std::string address = written->name;
  std::optional<std::string> user = options.user ? options.user : written->user;
  std::optional<std::int64_t> port = options.port ? options.port : written->port;
  std::error_code error;
  // Having no hosts file is normal here, whereas loadHostsFile reports it as an error, so
  // existence is tested first. A file that is there but cannot be loaded stops the resolution,
  // even for a host it does not list.
  if (std::filesystem::exists(options.hostsFile, error)) {
    auto hosts = loadHostsFile(options.hostsFile);
    if (!hosts) return std::unexpected(hosts.error());
    const auto saved = std::find_if(hosts->begin(), hosts->end(),
                                    [&](const SavedHost& h) { return h.name == written->name; });
    // A name that is not saved is no error: it stays the address and may still be an alias in
    // ssh's configuration.
    if (saved != hosts->end()) {
      address = saved->address;
      if (!user) user = saved->user;
      if (!port) port = saved->port;
    }
  }

  // ssh reads ~/.ssh/config and the system's file unless told one file with -F; a file named
  // by the person (--ssh-config) is that file alone, and one that does not exist is empty.
  const bool explicitConfig = options.sshConfigFile != defaultLoginOptions().sshConfigFile;
  std::optional<std::filesystem::path> configFile;
  if (explicitConfig) {
    configFile =
        std::filesystem::exists(options.sshConfigFile, error) ? options.sshConfigFile : "/dev/null";
  }
  // User and port go along so that Match rules see them, and because -l and -p override the
  // configuration. What ssh prints then already has the right precedence.
  const auto settings = readOpenSSHConfig({.address = address,
                                           .user = user,
                                           .port = port,
                                           .configFile = configFile,
                                           .sshProgram = options.sshProgram});

  HostRoute route;
  route.transport = options.transport;
  SSHConfig& config = route.config;
  if (settings) {
    // The fallbacks cover values that ssh did not print or that parseOpenSSHSettings dropped.
    config.host = settings->hostName.value_or(address);
    config.username = settings->user.value_or(user.value_or(""));
    config.port = settings->port.value_or(port.value_or(22));
  } else {
    // Far beyond any real ssh configuration; keeps a wrong path (a disk image) from being
    // read.
    constexpr std::size_t maxConfigBytes = 16 * 1024 * 1024;
    // Reached when ssh gave no answer. An absent file counts as empty text, but a read error is
    // passed on. The precedence ssh would have applied is spelt out below: the user and port found
    // so far come before those in the file.
    auto configText = readFileIfPresent(options.sshConfigFile, maxConfigBytes);
    if (!configText) return std::unexpected(configText.error());
    const auto fromConfig = SSHConfigParser::resolve(configText->value_or(""), address);
    config.host = fromConfig.hostName;
    config.username = user.value_or(fromConfig.user.value_or(""));
    config.port = port.value_or(fromConfig.port.value_or(22));
  }
  if (config.username.empty()) config.username = localUserName();
  config.auth = loginAuth(options);
  config.knownHostsPath = options.knownHostsPath;
  // Checked again because this name may come from the configuration and not from HOST. It goes on
  // into the -W argument and, through %h, into a shell command.
  if (config.host.empty() || !plainText(config.host) || config.host.starts_with('-')) {
    return std::unexpected("bad host name " + quotedText(config.host) + " for " + quotedText(host));
  }
  // The rest depends on ssh's answer; without it the transport keeps exactly what `options` gave
  // it.
  if (!settings) return route;

  // Built only now, when host, user and port have their final values.
  const Tokens tokens{config.host, written->name, config.username, config.port};
  auto& transport = route.transport;
  // A list of ssh's defaults adds nothing; otherwise the files are appended after those already in
  // options.transport, in ssh's order.
  if (!defaultIdentityList(settings->identityFiles)) {
    for (const auto& file : settings->identityFiles) {
      transport.identityFiles.emplace_back(expandTokens(file, tokens, true));
    }
  }
  for (const auto& file : settings->certificateFiles) {
    transport.certificateFiles.emplace_back(expandTokens(file, tokens, true));
  }
  transport.identitiesOnly = settings->identitiesOnly;
  // ProxyJump wins if both are present, and just one of the two sets the command.
  if (settings->proxyJump) {
    transport.proxyCommand = jumpCommand(*settings->proxyJump, config, options, explicitConfig);
  } else if (settings->proxyCommand) {
    const char* shell = std::getenv("SHELL");
    // The command is shell text, so a shell must run it, and that shell also expands "~", which is
    // why `tilde` is false. With "exec" the command replaces the shell instead of running as its
    // child.
    transport.proxyCommand = {shell != nullptr && *shell != '\0' ? shell : "/bin/sh", "-c",
                              "exec " + expandTokens(*settings->proxyCommand, tokens, false)};
  }
  // A path given in `options` wins. Otherwise the first file ssh lists is used, since the setting
  // holds a single path.
  if (!config.knownHostsPath && !settings->userKnownHostsFiles.empty()) {
    config.knownHostsPath = expandTokens(settings->userKnownHostsFiles.front(), tokens, true);
  }
  if (settings->connectTimeout) {
    transport.connectTimeout = std::chrono::seconds(*settings->connectTimeout);
  }
  if (settings->serverAliveInterval) {
    transport.keepaliveInterval = std::chrono::seconds(*settings->serverAliveInterval);
    // The peer may miss that many intervals: 15 seconds with a count of 3 gives 45 seconds. The
    // lower bound of 1 keeps a count of 0 from making the timeout zero.
    transport.deadPeerTimeout =
        transport.keepaliveInterval *
        std::max<std::int64_t>(1, settings->serverAliveCountMax.value_or(3));
  }
  return route;
}

// For callers that need no more than the SSHConfig: the keys, proxy command and timeouts found
// along the way are dropped with the route.
std::expected<SSHConfig, std::string> resolveHost(std::string_view host,
                                                  const HostOptions& options) {
  auto route = resolveRoute(host, options);
  if (!route) return std::unexpected(route.error());
  return std::move(route->config);
}

// Goes from the most specific cause to the most general. `transport` must be the one whose connect
// failed, since its login attempts and unknown host key are read here.
std::string describeConnectFailure(const TransportError& error, const LibsshTransport& transport,
                                   std::string_view host,
                                   const std::optional<std::filesystem::path>& identity) {
  const std::string shown = quotedText(host);
  if (error.is<TransportError::HostKeyMismatch>()) {
    return shown +
           " offered a host key different from the one on record: the connection may be "
           "intercepted; if the key really changed, remove the old one from your known_hosts "
           "(ssh-keygen -R) and connect again";
  }
  if (error.is<TransportError::AuthFailed>() || error.is<TransportError::AuthUnavailable>()) {
    std::string tried;
    for (const auto& attempt : transport.loginAttempts()) {
      // Marks the key the person chose, so the list shows whether it was tried: "/keys/a (-i,
      // OUTCOME), /keys/b (OUTCOME)".
      const bool named = identity && attempt.what == identity->string();
      tried += (tried.empty() ? "" : ", ") + visibleText(attempt.what) + " (" +
               (named ? "-i, " : "") + attempt.outcome + ")";
    }
    if (tried.empty()) tried = "nothing";
    if (error.is<TransportError::AuthFailed>()) return shown + " refused our login; tried " + tried;
    return "no key to log in to " + shown + " with; tried " + tried;
  }
  // An unknown host key arrives as an Sftp error, so this test must come before the general Sftp
  // case below, which would show just the message.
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

// Only sets up the transport; the connection is made by reconnect(), which connect() calls right
// after.
RemoteHost::RemoteHost(std::string name, SSHConfig config, const LibsshTransport::Options& options,
                       std::optional<std::filesystem::path> identity)
    : name_(std::move(name)),
      config_(std::move(config)),
      identity_(std::move(identity)),
      transport_(std::make_shared<LibsshTransport>(options)) {}

// Disconnecting runs through run() and can throw; an exception leaving a destructor would end the
// program, so it is swallowed here.
RemoteHost::~RemoteHost() {
  try {
    run(transport_->disconnect());
  } catch (...) {
    // Leaving anyway; the transport's destructor drops the connection.
  }
  // Releases our reference by hand, before the members are destroyed, so that it does not depend
  // on the order in which they are declared.
  transport_.reset();
}

// Makes an asynchronous operation blocking: `op` is started on io_ and drive() gets a test for its
// end. The completion handler holds references to the two locals, so this function must not return
// normally before it has run. An exception from `op` is rethrown to the caller.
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
  auto route = resolveRoute(host, options);
  if (!route) return std::unexpected(route.error());
  std::unique_ptr<RemoteHost> remote(new RemoteHost(std::string(host), std::move(route->config),
                                                    route->transport, options.identity));
  // On failure `remote` goes out of scope, so its destructor disconnects what was begun. Callers
  // get just the readable line, not the TransportError.
  if (auto connected = remote->reconnect(); !connected) {
    return std::unexpected(std::move(connected.error().line));
  }
  return remote;
}

// Uses the config_ kept from the first resolution, so later edits to the hosts file or ssh's
// configuration have no effect on it.
std::expected<void, RemoteHost::Failure> RemoteHost::reconnect() {
  auto connected = run(transport_->connect(config_));
  if (!connected) {
    // The line has to be built before the error is moved into Failure, because
    // describeConnectFailure still reads it.
    auto line = describeConnectFailure(connected.error(), *transport_, name_, identity_);
    return std::unexpected(Failure{std::move(connected.error()), std::move(line)});
  }
  return {};
}

}  // namespace vesk::app
