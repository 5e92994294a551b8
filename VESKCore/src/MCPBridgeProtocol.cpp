/*
 * Encodes and decodes the bridge's requests and responses as one JSON object per line, and works
 * out where its socket and token files are. Encoding fills a JSON object and passes it through
 * toLine. Decoding goes through parseObject and then a Reader, which notes bad members while the
 * fields are filled and is asked at the end whether the record holds. Both paths come from the
 * same environment override or the same directory under the home directory, so two processes agree
 * on them if those match.
 */
#include <vesk/core/JSONInteger.hpp>
#include <vesk/core/MCPBridgeProtocol.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::MCPBridge {
namespace {

using json = nlohmann::json;

constexpr std::string_view kSocketOverride = "VESK_MCP_SOCKET";
constexpr std::string_view kDirectory = ".cache/pelorand";

// Text that is not UTF-8 (a command that printed byte 0xFF) is written with U+FFFD in place of
// each bad sequence: refusing it would lose an answer whose command has already run, and the
// agent, told the application is not running, might run it again.
std::expected<Bytes, CodecError> toLine(const json& object) {
  std::string text;
  try {
    // An indent of -1 keeps the object on one line, and newlines inside strings are escaped, so
    // the newline added below is the only one.
    text = object.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    return std::unexpected(CodecError::encodeFailed);
  }
  Bytes line(text.begin(), text.end());
  line.push_back('\n');
  return line;
}

std::optional<json> parseObject(std::span<const std::uint8_t> bytes) {
  // Empty or malformed input gives a discarded value instead of an exception; a line's closing
  // newline is whitespace to the parser.
  auto value = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;  // also the discarded value of a parse error
  return value;
}

// Reads members of one object. Missing and null members read as absent; a member of the
// wrong type or word reads as absent too and marks the whole record bad.
class Reader {
 public:
  // Keeps a reference, so the object must outlive the Reader.
  explicit Reader(const json& object) : object_(object) {}
  bool ok() const { return ok_; }

  std::optional<std::int64_t> integer(std::string_view name,
                                      std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                      std::int64_t max = std::numeric_limits<std::int64_t>::max()) {
    const json* value = find(name);
    if (value == nullptr) return std::nullopt;
    if (auto n = detail::jsonInteger(*value, min, max)) return n;
    return fail<std::int64_t>();
  }

  std::optional<std::string> string(std::string_view name) {
    const json* value = find(name);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) return fail<std::string>();
    return value->get<std::string>();
  }

  template <class E>
  std::optional<E> word(std::string_view name, std::optional<E> (*parse)(std::string_view)) {
    const auto text = string(name);
    // Either absent or not a string; in the second case string has already marked the record bad.
    if (!text) return std::nullopt;
    const auto parsed = parse(*text);
    if (!parsed) return fail<E>();
    return parsed;
  }

  // Turns absence into an error. The default T lets the caller go on filling fields, so the result
  // counts only once ok() has been checked.
  template <class T>
  T required(std::optional<T> value) {
    if (!value) {
      ok_ = false;
      return T{};
    }
    return std::move(*value);
  }

  // The pointer leads into object_, and nullptr stands for both a missing member and a JSON null.
  const json* find(std::string_view name) const {
    const auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

 private:
  template <class T>
  std::optional<T> fail() {
    ok_ = false;
    return std::nullopt;
  }

  const json& object_;
  bool ok_ = true;
};

// A host is all or nothing: one missing or wrong member rejects it, and decodeResponse then
// rejects the whole response.
std::optional<Host> readHost(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Reader r(value);
  Host host;
  host.name = r.required(r.string("name"));
  host.host = r.required(r.string("host"));
  host.user = r.required(r.string("user"));
  host.port = r.required(r.integer("port"));
  host.tier = r.required(r.word<HostTier>("tier", parseHostTier));
  if (!r.ok()) return std::nullopt;
  return host;
}

// An absent value leaves the member out instead of writing null; find reads both the same way.
void putOptional(json& object, const char* name, const std::optional<std::string>& value) {
  if (value) object[name] = *value;
}

// An unset or empty HOME falls back to the password database; if that has no entry either, the
// result is empty.
std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return {};
}

// Trims the base to leave one slash between the parts: "/home/a//" and "b" give "/home/a/b". A
// base of "/" keeps its slash and gives "/b".
std::string join(std::string_view base, std::string_view rest) {
  std::string out(base);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out.back() != '/') out += '/';
  out += rest;
  return out;
}

std::optional<std::string> socketOverride() {
  const char* value = std::getenv(kSocketOverride.data());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// mkdir -p with 0700 for every directory it creates; existing ones are left as they are.
void createPrivateDirectories(const std::string& path) {
  // For "/a/b" the prefixes are "/a" and then, when no slash is left, the whole path. The search
  // starts at 1 to skip the root, and parents come first because mkdir makes one level at a time.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      ::chmod(prefix.c_str(), 0700);  // the umask must not widen or narrow it
    }
    if (slash == std::string::npos) break;
  }
}

}  // namespace

std::string_view toString(Method method) { return method == Method::run ? "run" : "listHosts"; }

std::optional<Method> parseMethod(std::string_view word) {
  if (word == "listHosts") return Method::listHosts;
  if (word == "run") return Method::run;
  return std::nullopt;
}

std::string_view toString(Outcome outcome) {
  switch (outcome) {
    case Outcome::ran:
      return "ran";
    case Outcome::denied:
      return "denied";
    case Outcome::hardBlocked:
      return "hardBlocked";
    case Outcome::declined:
      return "declined";
    case Outcome::error:
      return "error";
  }
  return "error";
}

std::optional<Outcome> parseOutcome(std::string_view word) {
  // Comparing through toString gives both directions one set of words. A new outcome has to be
  // added to this list too, or its word will not parse.
  for (const auto o :
       {Outcome::ran, Outcome::denied, Outcome::hardBlocked, Outcome::declined, Outcome::error}) {
    if (toString(o) == word) return o;
  }
  return std::nullopt;
}

std::string_view describe(CodecError error) {
  switch (error) {
    case CodecError::encodeFailed:
      return "the record holds text that is not UTF-8";
    case CodecError::notJSON:
      return "not one JSON object";
    case CodecError::badMember:
      return "a member is missing or has the wrong type or word";
  }
  return "unknown bridge codec error";
}

std::expected<Bytes, CodecError> encode(const Request& request) {
  json object = json::object();
  object["id"] = request.id;
  object["method"] = toString(request.method);
  putOptional(object, "host", request.host);
  putOptional(object, "user", request.user);
  putOptional(object, "command", request.command);
  if (request.clientPID) object["clientPID"] = *request.clientPID;
  putOptional(object, "token", request.token);
  return toLine(object);
}

std::expected<Bytes, CodecError> encode(const Response& response) {
  json object = json::object();
  object["id"] = response.id;
  // A present but empty list is written as [], so the reader can tell "no hosts" from an answer
  // that carries no list.
  if (response.hosts) {
    json hosts = json::array();
    for (const auto& h : *response.hosts) {
      // A list made up of pairs that start with a string becomes a JSON object.
      hosts.push_back({{"name", h.name},
                       {"host", h.host},
                       {"user", h.user},
                       {"port", h.port},
                       {"tier", toString(h.tier)}});
    }
    object["hosts"] = std::move(hosts);
  }
  if (response.outcome) object["outcome"] = toString(*response.outcome);
  putOptional(object, "output", response.output);
  return toLine(object);
}

// Checks only types, words and the two required members: a run without a host or command still
// decodes, and handleWithReasons answers it with an error.
std::expected<Request, CodecError> decodeRequest(std::span<const std::uint8_t> bytes) {
  const auto object = parseObject(bytes);
  if (!object) return std::unexpected(CodecError::notJSON);
  Reader r(*object);
  Request request;
  request.id = r.required(r.integer("id"));
  request.method = r.required(r.word<Method>("method", parseMethod));
  request.host = r.string("host");
  request.user = r.string("user");
  request.command = r.string("command");
  // The bounds are those of int32, so the cast below keeps the value.
  if (const auto pid = r.integer("clientPID", std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max())) {
    request.clientPID = static_cast<std::int32_t>(*pid);
  }
  request.token = r.string("token");
  if (!r.ok()) return std::unexpected(CodecError::badMember);
  return request;
}

std::expected<Response, CodecError> decodeResponse(std::span<const std::uint8_t> bytes) {
  const auto object = parseObject(bytes);
  if (!object) return std::unexpected(CodecError::notJSON);
  Reader r(*object);
  Response response;
  response.id = r.required(r.integer("id"));
  // Optional, since a host listing carries no outcome; an unknown word still fails the ok() check
  // below.
  response.outcome = r.word<Outcome>("outcome", parseOutcome);
  response.output = r.string("output");
  if (const json* list = r.find("hosts"); list != nullptr) {
    if (!list->is_array()) return std::unexpected(CodecError::badMember);
    auto& hosts = response.hosts.emplace();
    hosts.reserve(list->size());
    for (const auto& item : *list) {
      auto host = readHost(item);
      if (!host) return std::unexpected(CodecError::badMember);
      hosts.push_back(std::move(*host));
    }
  }
  if (!r.ok()) return std::unexpected(CodecError::badMember);
  return response;
}

// Has a side effect: without an override it creates the missing directories on the way to the
// socket.
std::string socketPath() {
  if (auto path = socketOverride()) return *path;
  const std::string directory = join(homeDirectory(), kDirectory);
  createPrivateDirectories(directory);
  return join(directory, "mcp-bridge.sock");
}

// Creates nothing itself. With an override the token sits beside the socket: "/tmp/b.sock" gives
// "/tmp/b.sock.token".
std::string tokenPath() {
  if (auto path = socketOverride()) return *path + ".token";
  return join(join(homeDirectory(), kDirectory), "mcp-token");
}

}  // namespace vesk::MCPBridge
