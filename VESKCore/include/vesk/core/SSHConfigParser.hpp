#pragma once

// Reads the parts of an OpenSSH client configuration that name hosts: the concrete host
// aliases with their host name, user and port, the effective settings of one name, and
// whether two names reach the same server. Pure functions over the file's text; nothing is
// cached between calls.
//
// Understood keywords, in any letter case: Host, HostName, User, Port; Match only ends the
// block before it. Everything else, and every line before the first Host line, is ignored.
// No Include, quoting or escapes. Lines end at a line feed; a carriage return right before
// it (or at the end of the text) belongs to the line end, so CR LF files read like LF files.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct SSHConfigHost {
  std::string alias;     // the Host pattern, or the name that was resolved
  std::string hostName;  // the alias itself when no HostName line applies
  std::optional<std::string> user;
  std::optional<std::int64_t> port;  // absent also when the Port value is not a number
  bool operator==(const SSHConfigHost&) const = default;
};

namespace SSHConfigParser {

// One entry per concrete pattern of each Host line, in file order: patterns holding "*" or
// "?" are left out, others (a "!" pattern included) are kept, duplicates too. Within a
// block a later HostName, User or Port line replaces an earlier one; HostName is taken as
// written (no "%h" expansion).
std::vector<SSHConfigHost> parse(std::string_view text);

// The effective settings of `host` (an alias or a host name): over every Host block whose
// patterns match it, the first value of each setting wins; "%h" in HostName becomes `host`.
// `alias` is `host`; `hostName` is `host` when no HostName line applies.
SSHConfigHost resolve(std::string_view text, std::string_view host);

// Whether the value of a Host line (patterns separated by spaces) matches `host`: some
// pattern matches and no "!" pattern does. "!" alone or with only negations matches nothing.
bool hostLineMatches(std::string_view patterns, std::string_view host);

// Whether two names reach the same server: the names, or either name and the other's
// resolved host name, or both resolved host names are equal ignoring letter case.
bool sameServer(std::string_view a, std::string_view b, std::string_view config);

// The first of `among`, as spelled there, that is not `host` itself but resolves to it
// (ignoring letter case); nothing when none does.
std::optional<std::string> alias(std::string_view forHost, std::span<const std::string> among,
                                 std::string_view config);

// The Host pattern rule used by hostLineMatches: "*" matches any run of characters, "?"
// exactly one, anything else itself, letter case counting; the whole host must match.
// Characters are user-perceived characters compared by canonical equivalence (a precomposed
// and a decomposed "é" are the same character); text that is not UTF-8 is compared byte by
// byte.
bool globMatch(std::string_view pattern, std::string_view host);

}  // namespace SSHConfigParser
}  // namespace vesk
