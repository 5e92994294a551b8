/*
 * Checks an SSH client configuration reader twice over: tables of hand-written inputs pin down its
 * rules, and a fixture compares its answers with what the ssh program reports for the same text.
 * Two views of a configuration are tested: parse lists the aliases with the values of their own
 * block, while resolve answers for one name across the blocks that match it. Pattern matching is
 * tested below both, and sameServer and alias on top of resolved host names. In the comparison,
 * both answers are brought to one common form of host name, user and port before they are
 * compared.
 */
#include "support/Support.hpp"
#include <vesk/core/SSHConfigParser.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vesk {

// GoogleTest finds this printer by argument-dependent lookup, which doesn't look into an unnamed
// namespace, so it has to stay directly in vesk. A missing user prints as absent without quotes,
// which keeps it apart from a user really called "absent".
void PrintTo(const SSHConfigHost& host, std::ostream* out) {
  *out << "{alias=\"" << host.alias << "\" hostName=\"" << host.hostName
       << "\" user=" << (host.user ? "\"" + *host.user + "\"" : "absent")
       << " port=" << (host.port ? std::to_string(*host.port) : "absent") << "}";
}

namespace {

using std::nullopt;

// Builds an expected host by position: alias, host name, user, port. The first two are both
// strings, so swapping them compiles without a warning. Left-out arguments mean that the value
// must be absent, not merely that it is ignored.
SSHConfigHost H(std::string alias, std::string hostName, std::optional<std::string> user = {},
                std::optional<std::int64_t> port = {}) {
  return {std::move(alias), std::move(hostName), std::move(user), port};
}

// Puts a carriage return before each line feed, so "Host a\n" becomes "Host a\r\n". A last line
// without a line feed gets none, which means both kinds of ending are tried on the final line.
std::string withCRLF(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(SSHConfigParser, Parse) {
  static const struct {
    const char* name;
    const char* text;
    // Compared in order: blocks as they stand in the text, then patterns as they stand on the Host
    // line. "Host a !b a" therefore has to give three entries, with a twice. In "Host a # b" the #
    // is a token like the others, so the result is a, # and b.
    std::vector<SSHConfigHost> hosts;
  } rows[] = {
      {"one block, two aliases",
       "Host web db\nHostName node7\nUser deploy\nPort 2222\n",
       {H("web", "node7", "deploy", 2222), H("db", "node7", "deploy", 2222)}},
      {"indented, no final line feed",
       "Host web db\n  HostName node7\n\tUser deploy\n  Port 2222",
       {H("web", "node7", "deploy", 2222), H("db", "node7", "deploy", 2222)}},
      {"no HostName: the alias", "Host web\nUser u\n", {H("web", "web", "u")}},
      {"wildcard patterns are not hosts",
       "Host *\nUser admin\nHost dev-? web*\nUser x\nHost db\n",
       {H("db", "db")}},
      {"a block keeps only its own values",
       "Host *\nUser admin\nHost db\nUser root\nHost web\n",
       {H("db", "db", "root"), H("web", "web")}},
      {"later line in a block wins",
       "Host a\nHostName one\nHostName two\nPort 1\nPort 2\n",
       {H("a", "two", nullopt, 2)}},
      {"an invalid later Port clears it", "Host a\nPort 22\nPort ssh\n", {H("a", "a")}},
      {"no %h expansion", "Host edge1\nHostName gw-%h\n", {H("edge1", "gw-%h")}},
      {"negated and duplicate patterns stay",
       "Host a !b a\n",
       {H("a", "a"), H("!b", "!b"), H("a", "a")}},
      {"lines before the first Host",
       "User early\nHostName early\nPort 1\nHost a\n",
       {H("a", "a")}},
      {"Host without a value does not end a block",
       "Host a\nUser u\nHost\nPort 7\n",
       {H("a", "a", "u", 7)}},
      {"Match ends a block and its lines are ignored",
       "Host a\nUser u\nMatch host a\nUser m\nHostName m\nHost b\n",
       {H("a", "a", "u"), H("b", "b")}},
      {"separators: blanks, tabs and = in any mix",
       "Host=a\nHostName = h1\nUser\t=\tu1\nPort==22\n",
       {H("a", "h1", "u1", 22)}},
      {"keyword case", "HOST a\nHOSTNAME h\nuser u\nPoRt 5\n", {H("a", "h", "u", 5)}},
      {"comments and empty lines",
       "# Host x\n\n   # HostName y\nHost a # b\n\nUser u#v\n",
       {H("a", "a", "u#v"), H("#", "#", "u#v"), H("b", "b", "u#v")}},
      {"tokens joined by single blanks, quotes kept",
       "Host a\nUser  \"two   words\" \nHostName x=y\n",
       {H("a", "x y", "\"two words\"")}},
      {"other keywords ignored",
       "Host a\nIdentityFile ~/.ssh/id\nProxyJump b\nPort 9\n",
       {H("a", "a", nullopt, 9)}},
      {"Unicode horizontal space trimmed",
       "\u00a0Host a\u3000\n\u2003User u\u202f\n",
       {H("a", "a", "u")}},
      {"signed ports",
       "Host a\nPort +22\nHost b\nPort -1\nHost c\nPort 9223372036854775807\n"
       "Host d\nPort 9223372036854775808\nHost e\nPort -9223372036854775808\n"
       "Host f\nPort 22 23\nHost g\nPort 0x16\nHost h\nPort 2.5\n",
       {H("a", "a", nullopt, 22), H("b", "b", nullopt, -1), H("c", "c", nullopt, INT64_MAX),
        H("d", "d"), H("e", "e", nullopt, INT64_MIN), H("f", "f"), H("g", "g"), H("h", "h")}},
      {"empty text", "", {}},
  };
  // A Port counts only if its whole value is a decimal number that fits a signed 64-bit integer.
  // 9223372036854775807 is kept, one more gives no port, and so do "22 23", "0x16" and "2.5".
  // There is no check for a valid port range, so -1 passes.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SSHConfigParser::parse(row.text), row.hosts);
    // CR LF files read line by line too; the carriage return is no part of a value.
    EXPECT_EQ(SSHConfigParser::parse(withCRLF(row.text)), row.hosts);
  }
}

// Here the first value found for a field wins, the reverse of parse: with "HostName one" followed
// by "HostName two", parse gives "two" and resolve gives "one". Each field is settled on its own,
// so the user may come from one block and the port from a later one.
TEST(SSHConfigParser, Resolve) {
  static const struct {
    const char* name;
    const char* text;
    const char* host;
    // There is an answer even when no block matches: the alias is the name asked for, and the host
    // name falls back to that name. With "Host a" and "HostName h", asking for "h" gives h and h,
    // because a HostName value is not searched as an alias.
    SSHConfigHost expected;
  } rows[] = {
      {"plain block", "Host web db\nHostName node7\nUser deploy\nPort 2222\n", "db",
       H("db", "node7", "deploy", 2222)},
      {"first value wins across blocks", "Host *\nUser admin\nHost db\nUser root\n", "db",
       H("db", "db", "admin")},
      {"first HostName wins in a block", "Host a\nHostName one\nHostName two\n", "a",
       H("a", "one")},
      {"%h becomes the name, every time", "Host edge*\nHostName gw-%h.%h\n", "edge1",
       H("edge1", "gw-edge1.edge1")},
      {"wildcard blocks apply", "Host dev-?\nUser dev\nHost *\nPort 2200\n", "dev-3",
       H("dev-3", "dev-3", "dev", 2200)},
      {"? is one character", "Host dev-?\nUser dev\n", "dev-10", H("dev-10", "dev-10")},
      {"negation", "Host * !bastion\nUser all\n", "bastion", H("bastion", "bastion")},
      {"negation alone matches nothing", "Host !bastion\nUser u\n", "web", H("web", "web")},
      {"no block matches", "Host a\nUser u\nPort 1\n", "b", H("b", "b")},
      {"an invalid Port leaves room for a later one", "Host a\nPort ssh\nHost *\nPort 2\n", "a",
       H("a", "a", nullopt, 2)},
      {"before the first Host applies to none", "User early\nPort 1\nHost a\n", "a", H("a", "a")},
      {"Match does not apply", "Match all\nUser m\nHost a\nUser u\n", "a", H("a", "a", "u")},
      {"Match ends a matching block", "Host a\nMatch all\nUser m\n", "a", H("a", "a")},
      {"patterns are case-sensitive", "Host Web\nUser u\n", "web", H("web", "web")},
      {"Host without value keeps the block", "Host a\nHost\nUser u\n", "a", H("a", "a", "u")},
      {"a resolved alias is the given name", "Host a\nHostName h\n", "h", H("h", "h")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SSHConfigParser::resolve(row.text, row.host), row.expected);
    // The carriage return must be gone before patterns are compared. Left in place, "dev-?\r"
    // would need one more character than "dev-3" has, and the last pattern on a Host line would
    // stop matching.
    EXPECT_EQ(SSHConfigParser::resolve(withCRLF(row.text), row.host), row.expected);
  }
}

// A line matches when at least one plain pattern matches and no negated one does, wherever the
// negated one stands. "* !bastion" and "!bastion *" both reject bastion, and "!bastion" alone
// rejects web too, since nothing on the line accepts it.
TEST(SSHConfigParser, HostLineMatches) {
  static const struct {
    // Only the patterns, without the Host keyword. Extra blanks are skipped, but a tab does not
    // separate here: "web\tdb" does not match db.
    const char* patterns;
    const char* host;
    bool matches;
  } rows[] = {
      {"web", "web", true},
      {"db web", "web", true},
      {"  db   web ", "web", true},
      {"db", "web", false},
      {"* !bastion", "web", true},
      {"* !bastion", "bastion", false},
      {"!bastion *", "bastion", false},
      {"!bastion", "web", false},
      {"!bastion", "bastion", false},
      {"!", "web", false},
      {"", "web", false},
      {"web !w*", "web", false},
      {"Web", "web", false},
      {"web\tdb", "db", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.patterns) + " / " + row.host);
    EXPECT_EQ(SSHConfigParser::hostLineMatches(row.patterns, row.host), row.matches);
  }
}

TEST(SSHConfigParser, GlobMatch) {
  static const struct {
    // The pattern must cover the whole host, so "web" does not match "web1". A "*" may take
    // nothing, while each "?" needs one character: "?*?" needs at least two. Some literals below
    // are split after \xff because a hex escape swallows the hex digits that follow it, and
    // "\xffc" would be read as a single escape that is too large.
    const char* pattern;
    const char* host;
    bool matches;
  } rows[] = {
      {"", "", true},
      {"*", "", true},
      {"", "a", false},
      {"*", "anything", true},
      {"a*", "a", true},
      {"a*c", "abbbc", true},
      {"a*c", "abbbcd", false},
      {"*c", "cccc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*.example.com", "db.example.com", true},
      {"*.example.com", "example.com", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"??", "ab", true},
      {"?*?", "a", false},
      {"**", "x", true},
      {"*?", "", false},
      {"abc", "ABC", false},
      {"web", "web1", false},
      {"web*", "web", true},
      // A "*" facing a "*" in the host is first taken as that literal character, and with
      // no earlier "*" to fall back on the match then fails. Host names hold no "*".
      {"a*", "a*b", false},
      {"*a", "*ba", false},
      {"*a", "xba", true},
      // One "?" is one user-perceived character, however many bytes it takes.
      {"caf?", "café", true},
      {"caf?", "cafe\u0301", true},
      {"café", "cafe\u0301", true},
      {"cafe\u0301", "café", true},
      {"caf?", "caf🇫🇷", true},
      {"caf??", "caf🇫🇷", false},
      {"*é", "ééé", true},
      {"É", "é", false},
      // Not UTF-8: byte by byte.
      {"a?c",
       "a\xff"
       "c",
       true},
      {"a\xff*",
       "a\xff"
       "bc",
       true},
      {"line?", "line\r", true},
  };
  // A "*" must be able to give characters back. For "*c" against "cccc", stopping at the first c
  // leaves "ccc" unmatched, so the star has to grow until the final c is the one that meets the
  // pattern's c.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " / " + row.host);
    EXPECT_EQ(SSHConfigParser::globMatch(row.pattern, row.host), row.matches);
  }
}

// Two names are the same server if they are equal apart from case, or if their resolved host names
// are. The first test is needed by itself: "WEB" matches no block and resolves to "WEB", while
// "web" resolves to node7.example.com, yet the pair counts as the same.
TEST(SSHConfigParser, SameServerAndAlias) {
  const char* config =
      "Host web\n  HostName node7.example.com\nHost web2 www\n  HostName NODE7.example.com\n"
      "Host db\n  HostName db.internal\nHost Ünï\n  HostName ünï.example\n";
  static const struct {
    const char* a;
    const char* b;
    bool same;
  } pairs[] = {
      {"web", "web", true},
      {"WEB", "web", true},
      {"web", "node7.example.com", true},
      {"node7.example.com", "web", true},
      {"web", "web2", true},
      {"www", "web", true},
      {"web", "db", false},
      {"db", "node7.example.com", false},
      {"db.internal", "DB", false},  // patterns are case-sensitive: DB is no alias
      {"Ünï", "ÜNÏ.example", true},
      {"ünï", "Ünï", true},
      {"other", "another", false},
  };
  for (const auto& row : pairs) {
    SCOPED_TRACE(std::string(row.a) + " / " + row.b);
    EXPECT_EQ(SSHConfigParser::sameServer(row.a, row.b, config), row.same);
  }

  // alias gives the first entry of the list that is the same server under a different name. For
  // node7.example.com the first entry is the name itself and is passed over, db is another server,
  // and www is returned although web would fit too. Entries differing only in case are passed over
  // as well, so "web" among "web" and "WEB" finds nothing.
  static const struct {
    const char* host;
    std::vector<std::string> among;
    std::optional<std::string> alias;
  } lookups[] = {
      {"node7.example.com", {"node7.example.com", "db", "www", "web"}, "www"},
      {"NODE7.example.com", {"NODE7.EXAMPLE.COM", "web"}, "web"},
      {"db.internal", {"web", "db"}, "db"},
      {"db.internal", {"db.internal"}, nullopt},
      {"elsewhere", {"web", "db"}, nullopt},
      {"web", {"web", "WEB"}, nullopt},
      {"ünï.example", {"Ünï"}, "Ünï"},
      {"node7.example.com", {}, nullopt},
  };
  for (const auto& row : lookups) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(SSHConfigParser::alias(row.host, row.among, config), row.alias);
  }
}

// OpenSSH's own reading of a configuration, from `ssh -G`.
struct Effective {
  std::string hostName;
  std::string user;
  // Kept as text because it is compared with printed output; the port from resolve is turned into
  // text to match.
  std::string port;
  bool operator==(const Effective&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Effective& e) {
  return out << "{hostname=" << e.hostName << " user=" << e.user << " port=" << e.port << "}";
}

class SSHConfigParserOpenSSH : public ::testing::Test {
 protected:
  // Returns nothing when ssh exits with an error, which the tests take as a refusal of the file.
  // The configuration is written anew for each call, so calls don't depend on what an earlier one
  // left behind.
  std::optional<Effective> openSSH(std::string_view text, const std::string& name) {
    test::writeFile(dir_ / "config", text);
    // With -G, ssh prints the settings it would use and exits without connecting. With -F it reads
    // the given file and leaves out the system-wide one, which could otherwise add values of the
    // machine running the test.
    const auto result = test::runProcess({"ssh", "-G", "-F", (dir_ / "config").string(), name}, {},
                                         {"HOME=" + dir_.path().string()});
    if (result.status != 0) return std::nullopt;
    Effective e;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      const auto blank = line.find(' ');
      const auto key = line.substr(0, blank);
      // The split is at the first blank only, so a value may contain blanks itself. The case
      // without a blank needs its own branch: npos + 1 wraps to 0, and substr would return the
      // whole line as the value.
      const auto value = blank == std::string::npos ? "" : line.substr(blank + 1);
      if (key == "hostname") e.hostName = value;
      if (key == "user") e.user = value;
      if (key == "port") e.port = value;
    }
    return e;
  }

  // Our reading in OpenSSH's terms: no user is the local user, no port is 22.
  Effective ours(std::string_view text, const std::string& name) {
    const auto h = SSHConfigParser::resolve(text, name);
    // The argument of value_or is evaluated even when a user is set, so the first call here also
    // runs ssh once to learn the local user.
    return {h.hostName, h.user.value_or(localUser()),
            h.port ? std::to_string(*h.port) : std::string("22")};
  }

  // Asks ssh about an arbitrary name with an empty configuration, where the user it reports can
  // only be the default. The result is kept after the first call, including the empty string that
  // stands for a failed run.
  const std::string& localUser() {
    if (!localUser_) localUser_ = openSSH("", "x").value_or(Effective{}).user;
    return *localUser_;
  }

  // Holds the configuration file and is also passed as HOME. GoogleTest builds a new fixture for
  // each test, so neither this directory nor the remembered user is shared between tests.
  test::TempDir dir_;
  std::optional<std::string> localUser_;
};

// Generated configurations over the constructs both read alike: lower-case names, Host
// blocks with "*", "?" and "!" patterns, first value wins, "%h" in HostName, "="
// separators, comments, keyword case.
TEST_F(SSHConfigParserOpenSSH, AgreesOnGeneratedConfigurations) {
  const std::vector<std::string> names = {"web",   "db",      "db1",   "db22",
                                          "edge1", "bastion", "web-1", "a.example.com"};
  // Chosen to hit some names and narrowly miss others: "db?" takes db1 but neither db nor db22,
  // "w*b" takes web but not web-1, and "?" takes none of the names. A block that draws only
  // negated patterns must apply to nothing.
  const std::vector<std::string> patterns = {
      "web", "db",  "db1",           "edge1",    "bastion", "*",   "db?", "edge*",
      "*1",  "w*b", "*.example.com", "!bastion", "!db1",    "!*2", "?",   "a.*"};
  const std::vector<std::string> hostNames = {"node7",    "gw-%h", "%h.internal",
                                              "10.0.0.5", "%h",    "db.example.org"};
  const std::vector<std::string> users = {"deploy", "root", "admin", "u-1"};
  const std::vector<std::string> separators = {" ", "=", " = ", "\t", "  "};
  const std::vector<std::string> hostWords = {"Host", "host", "HOST"};
  const std::vector<std::string> hostNameWords = {"HostName", "hostname", "HOSTNAME"};

  // The fixed seed repeats the same configurations on each run with one standard library. Another
  // library may produce different ones, because the standard fixes the generator's numbers but not
  // how the distributions use them.
  std::mt19937 random(48);
  // Returns a reference into the list, which must not be empty: size() - 1 would wrap around to
  // the largest index.
  const auto pick = [&](const auto& list) -> const auto& {
    return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
  };
  const auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };

  // 25 rounds with 8 names make 200 comparisons, each starting an ssh process, so raising the
  // count lengthens the test noticeably.
  for (int round = 0; round < 25; ++round) {
    std::string text;
    if (chance(50)) text += "# generated\n\n";
    const int blocks = std::uniform_int_distribution<int>(1, 5)(random);
    for (int b = 0; b < blocks; ++b) {
      // Each block opens with its Host line before any setting is written. A setting ahead of the
      // first Host would be read differently by the two sides and break the comparison.
      text += pick(hostWords) + " " + pick(patterns);
      for (int extra = std::uniform_int_distribution<int>(0, 2)(random); extra > 0; --extra)
        text += " " + pick(patterns);
      text += "\n";
      // Up to four settings from few kinds make repeats within a block likely, which exercises the
      // rule that the first value wins.
      for (int s = std::uniform_int_distribution<int>(0, 4)(random); s > 0; --s) {
        const std::string indent = chance(70) ? "  " : "";
        switch (std::uniform_int_distribution<int>(0, 3)(random)) {
          case 0:
            text += indent + pick(hostNameWords) + pick(separators) + pick(hostNames);
            break;
          case 1:
            text += indent + "User" + pick(separators) + pick(users);
            break;
          case 2:
            // Stays within 1 to 65535 because ssh refuses the whole file for a port outside its
            // range.
            text += indent + "Port" + pick(separators) +
                    std::to_string(std::uniform_int_distribution<int>(1, 65535)(random));
            break;
          default:
            // The comment takes a whole line, since the two readers disagree about a # after a
            // value. It looks like a setting so that a reader that failed to skip it would report
            // port 1.
            text += indent + "# Port 1";
            break;
        }
        text += "\n";
      }
    }
    for (const auto& name : names) {
      SCOPED_TRACE(text + "-- resolving " + name);
      const auto theirs = openSSH(text, name);
      // Has to be an ASSERT: it leaves the test on a refusal, before the next line dereferences
      // the empty optional.
      ASSERT_TRUE(theirs.has_value()) << "ssh -G refused the file";
      EXPECT_EQ(ours(text, name), *theirs);
    }
  }
}

// Where OpenSSH reads differently, this reader keeps its own documented rules.
TEST_F(SSHConfigParserOpenSSH, KnownDifferences) {
  static const struct {
    const char* what;
    const char* text;
    const char* name;
    // What resolve returns, before the local user and port 22 are filled in. For "%%h" and the
    // name web, the first % stays and %h becomes web, giving "%web"; ssh turns %% into % and keeps
    // the h, giving "%h".
    SSHConfigHost ours;
    std::optional<Effective> openSSH;  // user "" is the local user; nothing: ssh refuses the file
  } rows[] = {
      {"OpenSSH applies lines before the first Host to every host", "User early\nHost web\n", "web",
       H("web", "web"), Effective{"web", "early", "22"}},
      {"OpenSSH ends a value at a later #", "Host web\nPort 2222 # office\n", "web",
       H("web", "web"), Effective{"web", "", "2222"}},
      {"OpenSSH refuses a Port that is neither a number nor a service", "Host web\nPort nosuch\n",
       "web", H("web", "web"), nullopt},
      {"OpenSSH refuses a port out of its range", "Host web\nPort 70000\n", "web",
       H("web", "web", nullopt, 70000), nullopt},
      {"OpenSSH removes quotes", "Host web\nUser \"deploy\"\n", "web",
       H("web", "web", "\"deploy\""), Effective{"web", "deploy", "22"}},
      {"OpenSSH lower-cases host names", "Host web\nHostName Node7.Example\n", "web",
       H("web", "Node7.Example"), Effective{"node7.example", "", "22"}},
      {"OpenSSH lower-cases the name it resolves", "Host Web\nUser u\n", "Web",
       H("Web", "Web", "u"), Effective{"web", "u", "22"}},
      {"OpenSSH reads %% as a percent sign", "Host web\nHostName %%h\n", "web", H("web", "%web"),
       Effective{"%h", "", "22"}},
      {"OpenSSH refuses % tokens it does not know", "Host web\nHostName %h-%q\n", "web",
       H("web", "web-%q"), nullopt},
      {"OpenSSH refuses several HostName words", "Host web\nHostName a b\n", "web", H("web", "a b"),
       nullopt},
      {"OpenSSH takes one = only", "Host web\nPort==22\n", "web", H("web", "web", nullopt, 22),
       nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(SSHConfigParser::resolve(row.text, row.name), row.ours);
    auto theirs = openSSH(row.text, row.name);
    if (theirs) {
      // Guards the table itself: if both sides came to agree, the row would no longer show a
      // difference. It must run before the user is cleared below, because ours fills in the real
      // local user and a cleared one would differ for that reason alone.
      EXPECT_NE(*theirs, ours(row.text, row.name));
      // The local user's name depends on the machine, so it is replaced by the empty string the
      // table uses.
      if (theirs->user == localUser()) theirs->user.clear();
    }
    // Compares the optionals themselves, so a refusal is equal only to a row that expects one.
    EXPECT_EQ(theirs, row.openSSH);
  }
}

}  // namespace
}  // namespace vesk
