// Reading and checking the hosts file.

#include "hosts/HostsFile.hpp"

#include "common/Files.hpp"
#include "common/Paths.hpp"
#include "common/VisibleText.hpp"
#include <vesk/protocol/UTF8.hpp>

#include <toml++/toml.h>

#include <algorithm>

namespace vesk::app {

namespace {

// A hosts file is a few kilobytes; anything near this is not one.
constexpr std::size_t maxHostsFileBytes = 4 * 1024 * 1024;

// C0, DEL and C1 controls, and the marks that reorder text on screen: none belongs in a
// host's name, address or user, and each could make a question show something else.
bool isHiddenControl(char32_t point) {
  return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x061C || point == 0x200E ||
         point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069);
}

// What is wrong with the characters of `text`, if anything.
std::optional<std::string> characterProblem(std::string_view text) {
  // utf8::decode moves i past the character it read, so the loop has no step of its own; malformed
  // input ends it at once.
  for (std::size_t i = 0; i < text.size();) {
    const auto point = utf8::decode(text, i);
    if (!point) return "is not UTF-8";
    if (isHiddenControl(*point)) return "holds a control character";
  }
  return std::nullopt;
}

// ---- Reading the TOML -----------------------------------------------------------------

std::string_view typeName(toml::node_type type) {
  // The words carry their article so that they fit after "is", as in "port is a string, expected
  // an integer from 1 to 65535".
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

  // May be called for several problems, in any order. Positions compare by line, then column:
  // after 9:1, a problem at 4:7 replaces it and one at 6:2 is dropped. At equal positions the
  // first reported stays.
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

  // Reports the problem itself, so nullopt tells the caller only to drop the host. problem returns
  // a phrase that continues the sentence begun by key and value, such as "must not be empty".
  std::optional<std::string> checked(const toml::node& node, std::string_view key,
                                     std::optional<std::string> (*problem)(std::string_view)) {
    const std::string* value = string(node, key);
    if (value == nullptr) return std::nullopt;
    if (auto why = problem(*value)) {
      fail(node.source(), std::string(key) + " " + quotedText(*value) + " " + *why);
      return std::nullopt;
    }
    return *value;
  }

 private:
  std::string source_;
  // Has a meaning only once error_ is set; before that, fail takes whatever comes first.
  std::pair<toml::source_index, toml::source_index> first_{};
  // Doubles as the failure flag: a message holds at least its colons, so it is not empty once fail
  // has run.
  std::string error_;
};

// Returns a rule only when both kind and pattern were read. An unknown key beside them still
// yields the rule, but the failure noted in check rejects the whole document later.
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
                   "unknown rule kind " + quotedText(*word) + " (allow, ask or deny)");
      }
    } else if (key.str() == "pattern") {
      if (const std::string* pattern = check.string(value, "pattern")) {
        rule.pattern = *pattern;
        havePattern = true;
      }
    } else {
      check.fail(key.source(),
                 "unknown key " + quotedText(key.str()) + " in a rule (kind or pattern)");
      unknownKey = true;
    }
  }
  // contains asks whether the key is there at all; a kind of the wrong type has been reported
  // above. The unknownKey test matters because the table starts before its keys: for { knd =
  // "allow", pattern = "ls" } the missing-kind message would have the earlier position and
  // displace the one that points at knd.
  if (!table->contains("kind") && !unknownKey) {
    check.fail(table->source(), "rule has no kind (allow, ask or deny)");
  }
  if (!table->contains("pattern") && !unknownKey) {
    check.fail(table->source(), "rule has no pattern");
  }
  if (!haveKind || !havePattern) return std::nullopt;
  return rule;
}

// Goes through the remaining keys even after a failure, since a key visited later may stand
// earlier in the file. ok gathers the result, while the messages go to check.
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
      host.user = check.checked(value, "user", HostsText::userProblem);
      ok = ok && host.user.has_value();
    } else if (name == "port") {
      // as_integer gives null for other types, so port = "22" and port = 22.0 are refused rather
      // than converted.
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
        check.fail(value.source(), "unknown tier " + quotedText(*word) + " (dev, staging or prod)");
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
      // The elements after a bad one are read too, so that the failure nearest the start of the
      // file is found whatever else is wrong.
      for (const auto& element : *rules) {
        auto rule = readRule(check, element);
        ok = ok && rule.has_value();
        if (rule) host.rules.push_back(std::move(*rule));
      }
    } else {
      check.fail(key.source(), "unknown key " + quotedText(name) +
                                   " in [[host]] (name, address, user, port, tier or rules)");
      ok = false;
      unknownKey = true;
    }
  }
  if (!table->contains("name")) {
    // As in readRule, the table begins ahead of its keys, at the [[host]] line, so its message
    // would win over the more useful one about a misspelt key.
    if (!unknownKey) {
      check.fail(table->source(), R"([[host]] has no name (name = "..." is required))");
    }
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  host.address = address.value_or(host.name);
  return host;
}

// A document without host, or with an empty array, gives an empty list, which counts as success.
// Keys other than host are failures.
std::expected<std::vector<SavedHost>, std::string> checkDocument(const toml::table& document,
                                                                 std::string_view sourceName) {
  Checker check(sourceName);
  std::vector<SavedHost> hosts;
  for (const auto& [key, value] : document) {
    if (key.str() != "host") {
      check.fail(key.source(),
                 "unknown key " + quotedText(key.str()) + " (the file holds [[host]] tables)");
    }
  }
  if (const toml::node* node = document.get("host")) {
    const auto* array = node->as_array();
    if (array == nullptr) {
      check.fail(node->source(), "host is " + std::string(typeName(node->type())) +
                                     ", expected an array of tables ([[host]])");
    } else {
      // Runs parallel to hosts: firstLine[i] is the line where the entry of hosts[i] starts, so
      // both are appended together.
      std::vector<toml::source_index> firstLine;
      for (const auto& element : *array) {
        auto host = readHost(check, element);
        if (!host) continue;
        const auto same = std::ranges::find(hosts, host->name, &SavedHost::name);
        if (same != hosts.end()) {
          // Neither pointer can be null here: readHost returns a host only for a table that has a
          // name.
          const auto* nameNode = element.as_table()->get("name");
          const auto index = static_cast<std::size_t>(same - hosts.begin());
          check.fail(nameNode->source(), "duplicate host name " + quotedText(host->name) +
                                             " (first at line " + std::to_string(firstLine[index]) +
                                             ")");
          continue;
        }
        firstLine.push_back(element.source().begin.line);
        hosts.push_back(std::move(*host));
      }
    }
  }
  // One failure anywhere rejects the file as a whole, including the hosts that read well.
  if (check.failed()) return std::unexpected(check.error());
  return hosts;
}

// ---- Reading the file -----------------------------------------------------------------

}  // namespace

namespace HostsText {

// Makes a TOML basic string, quotes included. Bytes from 0x80 up pass unchanged, so UTF-8 text
// stays UTF-8, and other input has to be refused beforehand, as nameProblem does.
std::string tomlString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // char may be signed; without the cast, bytes from 0x80 up would be negative and pass the test
    // for values below 0x20.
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

// The order matters: front needs the text to be non-empty, and tabs and line breaks are caught as
// control characters, so only the space is left to look for. A leading "-" could be read as an
// option on the command line of ssh.
std::optional<std::string> userProblem(std::string_view user) {
  if (user.empty()) return "must not be empty";
  if (auto problem = characterProblem(user)) return problem;
  if (user.find(' ') != std::string_view::npos) return "must not hold blanks";
  if (user.front() == '-') return "must not begin with \"-\"";
  return std::nullopt;
}

std::optional<std::string> nameProblem(std::string_view name) {
  if (name.empty()) return "must not be empty";
  return characterProblem(name);
}

// Takes over the rules for users and adds the one about "@": findHost splits a request at "@", so
// an address holding one could not be matched that way.
std::optional<std::string> addressProblem(std::string_view address) {
  if (auto problem = userProblem(address)) return problem;
  if (address.find('@') != std::string_view::npos) {
    return "must not hold \"@\" (put the user in user = \"...\")";
  }
  return std::nullopt;
}

}  // namespace HostsText

std::expected<std::vector<SavedHost>, std::string> parseHosts(std::string_view text,
                                                              std::string_view sourceName) {
  // The name goes into one-line messages; a path may hold a line feed.
  const std::string source = visibleText(sourceName, 4096);
  // toml++ throws on a syntax error; callers get an expected instead, so the exceptions end here.
  try {
    const toml::table document = toml::parse(text, sourceName);
    return checkDocument(document, source);
  } catch (const toml::parse_error& error) {
    // The parse_error handler has to stand before the one for std::exception, its base, or the
    // position would be lost.
    const auto& where = error.source().begin;
    return std::unexpected(source + ":" + std::to_string(where.line) + ":" +
                           std::to_string(where.column) + ": " +
                           visibleText(error.description(), 500));
  } catch (const std::exception& error) {
    return std::unexpected(source + ": cannot read: " + visibleText(error.what(), 500));
  }
}

std::expected<std::vector<SavedHost>, std::string> loadHostsFile(
    const std::filesystem::path& path) {
  // Two layers: the outer error means that reading failed, the empty inner optional that there is
  // no file. An existing empty file is neither and parses to no hosts.
  auto text = readTrustedFile(path, maxHostsFileBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) {
    return std::unexpected(
        "no saved hosts: " + path.string() +
        " does not exist; `vesk hosts import` adds the hosts of ~/.ssh/config to it, or "
        "write [[host]] entries by hand (see `vesk hosts --help`)");
  }
  return parseHosts(**text, path.string());
}

}  // namespace vesk::app
