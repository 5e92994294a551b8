#include "hosts/HostsFile.hpp"

#include "common/Paths.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vesk::app {

namespace {

// A hosts file is a few kilobytes; anything near this is not one.
constexpr std::size_t maxHostsFileBytes = 4 * 1024 * 1024;
// ssh -G prints a few kilobytes; it runs the user's Match exec commands, which could hang.
constexpr std::size_t maxResolveOutputBytes = 256 * 1024;

// ---- UTF-8 ----------------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at the start of `text` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), with its code point; 0 when there
// is none.
std::size_t utf8Sequence(std::string_view text, char32_t& point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    point = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, point = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, point = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, point = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(i) & 0x3Fu);
  }
  if (point < min || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

// C0, DEL and C1 controls, and the marks that reorder text on screen: none belongs in a
// host's name, address or user, and each could make a question show something else.
bool isHiddenControl(char32_t point) {
  return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x061C || point == 0x200E ||
         point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069);
}

// What is wrong with the characters of `text`, if anything.
std::optional<std::string> characterProblem(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t point = 0;
    const std::size_t length = utf8Sequence(text.substr(i), point);
    if (length == 0) return "is not UTF-8";
    if (isHiddenControl(point)) return "holds a control character";
    i += length;
  }
  return std::nullopt;
}

// `text` with control characters and bytes that are not UTF-8 as \xNN, cut after `limit`
// bytes; quotes and backslashes escaped too when `quotes`.
std::string visible(std::string_view text, std::size_t limit, bool quotes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (i >= limit) {
      out += "...";
      break;
    }
    char32_t point = 0;
    const std::size_t length = utf8Sequence(text.substr(i), point);
    if (length == 0 || isHiddenControl(point)) {
      // A control character that is more than one byte (C1, bidi marks) shows all its bytes.
      const std::size_t shown = length == 0 ? 1 : length;
      for (std::size_t k = 0; k < shown; ++k) {
        const auto byte = static_cast<unsigned char>(text[i + k]);
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
      }
      i += shown;
      continue;
    }
    if (quotes && (point == '"' || point == '\\')) out += '\\';
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::optional<std::string> userProblem(std::string_view user) {
  if (user.empty()) return "must not be empty";
  if (auto problem = characterProblem(user)) return problem;
  if (user.find(' ') != std::string_view::npos) return "must not hold blanks";
  if (user.front() == '-') return "must not begin with \"-\"";
  return std::nullopt;
}

// ---- Reading the TOML -----------------------------------------------------------------

std::string_view typeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// Checks a whole document and keeps the error nearest its start, so the person fixes the
// file top to bottom whatever order toml++ keeps keys in.
class Checker {
 public:
  explicit Checker(std::string_view sourceName) : source_(sourceName) {}

  void fail(const toml::source_region& where, const std::string& what) {
    const auto position = std::pair{where.begin.line, where.begin.column};
    if (error_.empty() || position < first_) {
      first_ = position;
      error_ = source_ + ":" + std::to_string(where.begin.line) + ":" +
               std::to_string(where.begin.column) + ": " + what;
    }
  }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // The string at `node`, or a failure naming `what` it should have been.
  const std::string* string(const toml::node& node, std::string_view key) {
    if (const auto* value = node.as_string()) return &value->get();
    fail(node.source(),
         std::string(key) + " is " + std::string(typeName(node.type())) + ", expected a string");
    return nullptr;
  }

  std::optional<std::string> checked(const toml::node& node, std::string_view key,
                                     std::optional<std::string> (*problem)(std::string_view)) {
    const std::string* value = string(node, key);
    if (value == nullptr) return std::nullopt;
    if (auto why = problem(*value)) {
      fail(node.source(), std::string(key) + " " + HostsText::quoted(*value) + " " + *why);
      return std::nullopt;
    }
    return *value;
  }

 private:
  std::string source_;
  std::pair<toml::source_index, toml::source_index> first_{};
  std::string error_;
};

std::optional<AgentRule> readRule(Checker& check, const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) {
    check.fail(node.source(), "rule is " + std::string(typeName(node.type())) +
                                  R"(, expected { kind = "allow", pattern = "..." })");
    return std::nullopt;
  }
  AgentRule rule;
  bool haveKind = false;
  bool havePattern = false;
  bool unknownKey = false;  // then a missing key is likely the misspelt one: report that
  for (const auto& [key, value] : *table) {
    if (key.str() == "kind") {
      const std::string* word = check.string(value, "kind");
      if (word == nullptr) continue;
      if (const auto kind = parseAgentRuleKind(*word)) {
        rule.kind = *kind;
        haveKind = true;
      } else {
        check.fail(value.source(),
                   "unknown rule kind " + HostsText::quoted(*word) + " (allow, ask or deny)");
      }
    } else if (key.str() == "pattern") {
      if (const std::string* pattern = check.string(value, "pattern")) {
        rule.pattern = *pattern;
        havePattern = true;
      }
    } else {
      check.fail(key.source(),
                 "unknown key " + HostsText::quoted(key.str()) + " in a rule (kind or pattern)");
      unknownKey = true;
    }
  }
  if (!table->contains("kind") && !unknownKey) {
    check.fail(table->source(), "rule has no kind (allow, ask or deny)");
  }
  if (!table->contains("pattern") && !unknownKey) {
    check.fail(table->source(), "rule has no pattern");
  }
  if (!haveKind || !havePattern) return std::nullopt;
  return rule;
}

std::optional<SavedHost> readHost(Checker& check, const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) {
    check.fail(node.source(), "host entry is " + std::string(typeName(node.type())) +
                                  ", expected a table ([[host]])");
    return std::nullopt;
  }
  SavedHost host;
  std::optional<std::string> address;
  bool ok = true;
  bool unknownKey = false;
  for (const auto& [key, value] : *table) {
    const std::string_view name = key.str();
    if (name == "name") {
      auto text = check.checked(value, "name", HostsText::nameProblem);
      ok = ok && text.has_value();
      if (text) host.name = std::move(*text);
    } else if (name == "address") {
      address = check.checked(value, "address", HostsText::addressProblem);
      ok = ok && address.has_value();
    } else if (name == "user") {
      host.user = check.checked(value, "user", userProblem);
      ok = ok && host.user.has_value();
    } else if (name == "port") {
      const auto* port = value.as_integer();
      if (port == nullptr) {
        check.fail(value.source(), "port is " + std::string(typeName(value.type())) +
                                       ", expected an integer from 1 to 65535");
        ok = false;
      } else if (port->get() < 1 || port->get() > 65535) {
        check.fail(value.source(),
                   "port " + std::to_string(port->get()) + " is out of range (1 to 65535)");
        ok = false;
      } else {
        host.port = port->get();
      }
    } else if (name == "tier") {
      const std::string* word = check.string(value, "tier");
      const auto tier = word != nullptr ? parseHostTier(*word) : std::nullopt;
      if (word != nullptr && !tier) {
        check.fail(value.source(),
                   "unknown tier " + HostsText::quoted(*word) + " (dev, staging or prod)");
      }
      ok = ok && tier.has_value();
      host.tier = tier.value_or(HostTier::prod);
    } else if (name == "rules") {
      const auto* rules = value.as_array();
      if (rules == nullptr) {
        check.fail(value.source(), "rules is " + std::string(typeName(value.type())) +
                                       R"(, expected an array of { kind = ..., pattern = ... })");
        ok = false;
        continue;
      }
      for (const auto& element : *rules) {
        auto rule = readRule(check, element);
        ok = ok && rule.has_value();
        if (rule) host.rules.push_back(std::move(*rule));
      }
    } else {
      check.fail(key.source(), "unknown key " + HostsText::quoted(name) +
                                   " in [[host]] (name, address, user, port, tier or rules)");
      ok = false;
      unknownKey = true;
    }
  }
  if (!table->contains("name")) {
    if (!unknownKey) {
      check.fail(table->source(), R"([[host]] has no name (name = "..." is required))");
    }
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  host.address = address.value_or(host.name);
  return host;
}

std::expected<std::vector<SavedHost>, std::string> checkDocument(const toml::table& document,
                                                                 std::string_view sourceName) {
  Checker check(sourceName);
  std::vector<SavedHost> hosts;
  for (const auto& [key, value] : document) {
    if (key.str() != "host") {
      check.fail(key.source(), "unknown key " + HostsText::quoted(key.str()) +
                                   " (the file holds [[host]] tables)");
    }
  }
  if (const toml::node* node = document.get("host")) {
    const auto* array = node->as_array();
    if (array == nullptr) {
      check.fail(node->source(), "host is " + std::string(typeName(node->type())) +
                                     ", expected an array of tables ([[host]])");
    } else {
      std::vector<toml::source_index> firstLine;
      for (const auto& element : *array) {
        auto host = readHost(check, element);
        if (!host) continue;
        const auto same = std::ranges::find(hosts, host->name, &SavedHost::name);
        if (same != hosts.end()) {
          const auto* nameNode = element.as_table()->get("name");
          const auto index = static_cast<std::size_t>(same - hosts.begin());
          check.fail(nameNode->source(), "duplicate host name " + HostsText::quoted(host->name) +
                                             " (first at line " + std::to_string(firstLine[index]) +
                                             ")");
          continue;
        }
        firstLine.push_back(element.source().begin.line);
        hosts.push_back(std::move(*host));
      }
    }
  }
  if (check.failed()) return std::unexpected(check.error());
  return hosts;
}

// ---- Running ssh -G -------------------------------------------------------------------

// Standard output of `argv` when it exits 0 within the limits; nothing otherwise. By argv,
// in a process group of its own so that anything it starts dies with it.
std::optional<std::string> captureOutput(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeLimit) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    sigaddset(&signals, signal);
  }
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(
      &attributes,
      static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeEnds[1]);
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    return std::nullopt;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  const auto remaining = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max<std::int64_t>(left.count(), 0);
  };
  std::string output;
  bool complete = false;
  char buffer[4096];
  while (output.size() <= maxResolveOutputBytes) {
    pollfd ready{pipeEnds[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(remaining()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      complete = got == 0;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);

  int status = 0;
  pid_t waited = 0;
  while (complete && (waited = ::waitpid(child, &status, WNOHANG)) == 0 && remaining() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (waited != child) {
    ::kill(-child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::string currentUser() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  const char* user = std::getenv("USER");
  return user != nullptr ? user : "";
}

std::optional<std::int64_t> portNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::int64_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// ---- Reading the file -----------------------------------------------------------------

// Owned by us or root, and not writable by anyone else.
std::optional<std::string> ownershipProblem(const struct stat& info) {
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) return "is owned by another user";
  if ((info.st_mode & S_IWGRP) != 0) return "is writable by its group";
  if ((info.st_mode & S_IWOTH) != 0) return "is writable by other users";
  return std::nullopt;
}

}  // namespace

namespace HostsText {

std::string tomlString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          static constexpr char digits[] = "0123456789ABCDEF";
          out += "\\u00";
          out += digits[byte >> 4];
          out += digits[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> nameProblem(std::string_view name) {
  if (name.empty()) return "must not be empty";
  return characterProblem(name);
}

std::optional<std::string> addressProblem(std::string_view address) {
  if (auto problem = userProblem(address)) return problem;
  if (address.find('@') != std::string_view::npos) {
    return "must not hold \"@\" (put the user in user = \"...\")";
  }
  return std::nullopt;
}

std::string quoted(std::string_view text, std::size_t limit) {
  return "\"" + visible(text, limit, true) + "\"";
}

}  // namespace HostsText

std::filesystem::path defaultHostsPath() { return configDir() / "hosts.toml"; }

std::expected<std::vector<SavedHost>, std::string> parseHosts(std::string_view text,
                                                              std::string_view sourceName) {
  // The name goes into one-line messages; a path may hold a line feed.
  const std::string source = visible(sourceName, 4096, false);
  try {
    const toml::table document = toml::parse(text, sourceName);
    return checkDocument(document, source);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return std::unexpected(source + ":" + std::to_string(where.line) + ":" +
                           std::to_string(where.column) + ": " +
                           visible(error.description(), 500, false));
  } catch (const std::exception& error) {
    return std::unexpected(source + ": cannot read: " + visible(error.what(), 500, false));
  }
}

std::expected<std::vector<SavedHost>, std::string> loadHostsFile(
    const std::filesystem::path& path) {
  const std::string shown = path.string();
  // Non-blocking, so that a FIFO put in its place cannot hang us; refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::unexpected(
          "no saved hosts: " + shown +
          " does not exist; `vesk hosts import` adds the hosts of ~/.ssh/config to it, or "
          "write [[host]] entries by hand (see `vesk hosts --help`)");
    }
    return std::unexpected("cannot open " + shown + ": " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    return std::unexpected("cannot read " + shown + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(shown + " is not a regular file");
  if (auto problem = ownershipProblem(info)) {
    return std::unexpected("refusing " + shown + ": it " + *problem +
                           " (anyone who can write it decides what runs unasked; chmod 600 it)");
  }
  // Whoever may write the directory may replace the file (or the link to it); a sticky
  // directory (/tmp) only lets them replace their own files.
  std::error_code error;
  for (const auto& named :
       {std::filesystem::absolute(path, error), std::filesystem::weakly_canonical(path, error)}) {
    const auto directory = named.parent_path();
    struct stat folder{};
    if (directory.empty() || ::stat(directory.c_str(), &folder) != 0) continue;
    if ((folder.st_mode & S_ISVTX) != 0) continue;
    if (auto problem = ownershipProblem(folder)) {
      return std::unexpected("refusing " + shown + ": its directory " + directory.string() + " " +
                             *problem + " (chmod 700 it)");
    }
  }
  if (static_cast<std::size_t>(info.st_size) > maxHostsFileBytes) {
    return std::unexpected(shown + " is too large for a hosts file");
  }

  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected("cannot read " + shown + ": " + std::strerror(errno));
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > maxHostsFileBytes) {
      return std::unexpected(shown + " is too large for a hosts file");
    }
  }
  return parseHosts(text, shown);
}

ResolvedHost resolveWithOpenSSH(const SavedHost& host,
                                const std::optional<std::filesystem::path>& sshConfig,
                                const std::string& sshProgram,
                                std::chrono::milliseconds timeLimit) {
  std::vector<std::string> argv{sshProgram, "-G"};
  if (sshConfig) argv.insert(argv.end(), {"-F", sshConfig->string()});
  if (host.port) argv.insert(argv.end(), {"-p", std::to_string(*host.port)});
  if (host.user) argv.insert(argv.end(), {"-l", *host.user});
  argv.insert(argv.end(), {"--", host.address});

  std::optional<std::string> user = host.user;
  std::optional<std::int64_t> port = host.port;
  if (const auto output = captureOutput(argv, timeLimit)) {
    std::string_view rest = *output;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      const auto blank = line.find(' ');
      if (blank == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, blank);
      const std::string_view value = line.substr(blank + 1);
      if (key == "user" && !userProblem(value)) user = std::string(value);
      if (key == "port") {
        if (const auto number = portNumber(value)) port = number;
      }
    }
  }
  return {user ? *user : currentUser(), port.value_or(22)};
}

std::vector<MCPBridge::Host> bridgeHosts(std::span<const SavedHost> hosts,
                                         const std::optional<std::filesystem::path>& sshConfig,
                                         const std::string& sshProgram) {
  std::vector<MCPBridge::Host> shown;
  shown.reserve(hosts.size());
  for (const SavedHost& host : hosts) {
    ResolvedHost resolved;
    if (host.user && host.port) {
      resolved = {*host.user, *host.port};
    } else {
      resolved = resolveWithOpenSSH(host, sshConfig, sshProgram);
    }
    shown.push_back({host.name, host.address, resolved.user, resolved.port, host.tier});
  }
  return shown;
}

HostLookup findHost(std::span<const SavedHost> hosts, std::string_view requested,
                    std::span<const MCPBridge::Host> shown) {
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (hosts[i].name == requested) return {HostLookup::Kind::found, i, {}};
  }
  // Saved addresses never hold "@", so one in the request separates a user, as for ssh.
  std::string_view address = requested;
  std::optional<std::string_view> user;
  if (const auto at = requested.rfind('@'); at != std::string_view::npos) {
    user = requested.substr(0, at);
    address = requested.substr(at + 1);
  }
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (hosts[i].address != address) continue;
    if (user) {
      const std::string* expected = hosts[i].user      ? &*hosts[i].user
                                    : i < shown.size() ? &shown[i].user
                                                       : nullptr;
      if (expected == nullptr || *expected != *user) continue;
    }
    matches.push_back(i);
  }
  if (matches.empty()) return {HostLookup::Kind::unknown, 0, {}};
  if (matches.size() == 1) return {HostLookup::Kind::found, matches.front(), {}};
  HostLookup lookup{HostLookup::Kind::ambiguous, 0, {}};
  for (const std::size_t i : matches) lookup.candidates.push_back(hosts[i].name);
  return lookup;
}

std::string unknownHostText(std::span<const SavedHost> hosts, std::string_view requested,
                            const HostLookup& lookup) {
  // Names in a list of many would drown the point; list_hosts shows them all.
  constexpr std::size_t maxNamesListed = 50;
  const auto list = [&](const auto& names) {
    std::string out;
    std::size_t count = 0;
    for (const auto& name : names) {
      if (count == maxNamesListed) {
        out += ", and " + std::to_string(std::size(names) - count) + " more (see list_hosts)";
        break;
      }
      if (count++ > 0) out += ", ";
      out += name;
    }
    return out;
  };
  const std::string shownRequest = HostsText::quoted(requested, 100);
  switch (lookup.kind) {
    case HostLookup::Kind::found:
      return {};
    case HostLookup::Kind::ambiguous:
      return shownRequest + " is the address of several saved hosts (" + list(lookup.candidates) +
             "); name one of them.";
    case HostLookup::Kind::unknown:
      break;
  }
  if (hosts.empty()) {
    return "No saved host is named " + shownRequest +
           ", and no hosts are saved yet; the user can add some with `vesk hosts import`.";
  }
  std::vector<std::string_view> names;
  for (const SavedHost& host : hosts) names.push_back(host.name);
  return "No saved host is named " + shownRequest + ". Use one of: " + list(names) + ".";
}

}  // namespace vesk::app
