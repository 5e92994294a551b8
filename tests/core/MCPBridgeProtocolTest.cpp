/*
 * Exercises the JSON line format that carries requests and answers, and the choice of socket and
 * token paths. The format tests send records through encode and back through a decoder, or hand a
 * decoder literal text, and mostly compare whole objects so that a stray or lost member shows. The
 * path tests change HOME and VESK_MCP_SOCKET, which belong to the whole process, so their fixture
 * sets both up again before each test. In the default layout, socketPath creates directories while
 * tokenPath leaves the disk alone.
 */
#include "support/Support.hpp"
#include <vesk/core/MCPBridgeProtocol.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace vesk {
namespace {

using namespace MCPBridge;
using json = nlohmann::json;

// Copies the characters unchanged, so a test controls the exact bytes a decoder sees, including
// whether a final newline is there.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(MCPBridgeProtocol, ListHostsRequestWritesOnlyItsMembersOnOneLine) {
  const auto line = encode(Request{.id = 1, .method = Method::listHosts, .token = "t0k/en"});
  ASSERT_TRUE(line);
  const std::string s = text(*line);
  ASSERT_EQ(s.back(), '\n');
  // The first newline is also the last byte, so a reader can split a stream of records at
  // newlines.
  EXPECT_EQ(s.find('\n'), s.size() - 1);
  const auto object = json::parse(s);
  // Comparing parsed objects ignores member order but still fails on an extra member, such as a
  // null host.
  EXPECT_EQ(object, json::parse(R"({"id":1,"method":"listHosts","token":"t0k/en"})"));
}

TEST(MCPBridgeProtocol, RecordsRoundTrip) {
  // The values sit on edges: an empty string must stay distinct from an absent member, the newline
  // inside a command must be escaped, and INT64_MAX must not pass through a double, which would
  // round it to 2^63.
  const Request requests[] = {
      {.id = 1, .method = Method::listHosts},
      {.id = -9, .method = Method::run, .host = "", .command = "ls -la\n\"x\""},
      {.id = INT64_MAX,
       .method = Method::run,
       .host = "db1",
       .user = "root",
       .command = "é ✓",
       .clientPID = INT32_MIN,
       .token = ""},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(text(*encode(r)));
    EXPECT_EQ(decodeRequest(*encode(r)), r);
  }
  // An empty host list and no host list are different answers, as are empty output and no output,
  // so both forms appear.
  const Response responses[] = {
      {.id = 1, .hosts = std::vector<Host>{}},
      {.id = 2,
       .hosts = std::vector<Host>{{"Web", "web.example", "me", 22, HostTier::dev},
                                  {"DB", "10.0.0.2", "root", INT64_MIN, HostTier::prod}}},
      {.id = INT64_MIN, .outcome = Outcome::hardBlocked, .output = "Blocked: 'rm -rf /'"},
      {.id = 3, .outcome = Outcome::ran, .output = ""},
      {.id = 4},
  };
  for (const auto& r : responses) {
    SCOPED_TRACE(text(*encode(r)));
    EXPECT_EQ(decodeResponse(*encode(r)), r);
  }
}

TEST(MCPBridgeProtocol, AbsentMembersAreLeftOutAndNullReadsAsAbsent) {
  const auto run = json::parse(
      text(*encode(Request{.id = 5, .method = Method::run, .host = "h", .command = "ls"})));
  EXPECT_FALSE(run.contains("user"));
  EXPECT_FALSE(run.contains("clientPID"));
  EXPECT_FALSE(run.contains("token"));
  const auto answer = json::parse(text(*encode(Response{.id = 5, .outcome = Outcome::ran})));
  EXPECT_EQ(answer, json::parse(R"({"id":5,"outcome":"ran"})"));

  // Outer whitespace, an unknown member and explicit nulls are tolerated, and the result equals a
  // request whose null members were never set.
  const auto request = decodeRequest(bytes(
      R"( {"id":2,"method":"run","host":"h","user":null,"command":"ls","clientPID":null,"extra":[1]} )"
      "\n"));
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, (Request{.id = 2, .method = Method::run, .host = "h", .command = "ls"}));
  const auto response =
      decodeResponse(bytes(R"({"id":7,"hosts":null,"outcome":null,"output":null,"more":{}})"));
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, Response{.id = 7});
}

TEST(MCPBridgeProtocol, MalformedRecordsAreRefusedWhole) {
  struct Row {
    const char* json;
    // Picks the decoder, because the same text can suit one and not the other: {"id":1} lacks a
    // method as a request but is a complete answer.
    bool isRequest;
  };
  // Numbers must be written as integers and fit their field: 22.0 is refused though its value is
  // whole, and 2147483648 is INT32_MAX + 1. A null user inside a host entry is refused, unlike a
  // null user in a request.
  const Row rows[] = {
      {"", true},
      {"  \n", false},
      {"[1]", true},
      {R"({"id":1,"method":"run"} {"id":2})", true},
      {R"({"method":"run"})", true},
      {R"({"id":1})", true},
      {R"({"id":1,"method":"Run"})", true},
      {R"({"id":1,"method":"run","host":5})", true},
      {R"({"id":1.5,"method":"run"})", true},
      {R"({"id":"1","method":"run"})", true},
      {R"({"id":9223372036854775808,"method":"run"})", true},
      {R"({"id":1,"method":"run","clientPID":2147483648})", true},
      {R"({"id":1,"method":"run","clientPID":-2147483649})", true},
      {R"({"outcome":"ran"})", false},
      {R"({"id":1,"outcome":"blocked"})", false},
      {R"({"id":1,"outcome":"ran","output":3})", false},
      {R"({"id":1,"hosts":{}})", false},
      {R"({"id":1,"hosts":[{"name":"a","host":"b","user":"c","port":22,"tier":"Prod"}]})", false},
      {R"({"id":1,"hosts":[{"name":"a","host":"b","user":"c","port":22}]})", false},
      {R"({"id":1,"hosts":[{"name":"a","host":"b","user":"c","port":22.0,"tier":"dev"}]})", false},
      {R"({"id":1,"hosts":[{"name":"a","host":"b","user":null,"port":22,"tier":"dev"}]})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    if (row.isRequest) {
      EXPECT_FALSE(decodeRequest(bytes(row.json)));
    } else {
      EXPECT_FALSE(decodeResponse(bytes(row.json)));
    }
  }
  // The smallest valid answer is the id alone; the widest id and pid values still fit.
  EXPECT_TRUE(decodeResponse(bytes(R"({"id":-9223372036854775808})")));
  EXPECT_TRUE(decodeRequest(bytes(R"({"id":1,"method":"run","clientPID":2147483647})")));
}

TEST(MCPBridgeProtocol, TextThatIsNotUTF8IsEncodedWithReplacementCharacters) {
  // Output of a command that has already run must reach the agent, whatever its bytes.
  const auto line = encode(Response{.id = 3, .outcome = Outcome::ran, .output = "a\xff\xfe b\xc3"});
  ASSERT_TRUE(line);
  const auto back = decodeResponse(*line);
  ASSERT_TRUE(back);
  // The bytes ff and fe never occur in UTF-8, and c3 opens a two-byte character that never
  // finishes. Each of the three becomes one replacement character, and the valid text around them
  // stays.
  EXPECT_EQ(back->output, "a\uFFFD\uFFFD b\uFFFD");
  EXPECT_TRUE(encode(Request{.id = 1, .method = Method::run, .command = "\xff"}));
}

class RendezvousPaths : public ::testing::Test {
 protected:
  // The override is cleared because a value set by an earlier test stays in the process
  // environment.
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("VESK_MCP_SOCKET");
  }
  test::TempDir home;
};

TEST_F(RendezvousPaths, OverrideMovesSocketAndTokenTogetherAndCreatesNothing) {
  ::setenv("VESK_MCP_SOCKET", (home / "x/app.sock").c_str(), 1);
  EXPECT_EQ(socketPath(), (home / "x/app.sock").string());
  // The token path is the override with a suffix added, so moving the socket moves the token with
  // it.
  EXPECT_EQ(tokenPath(), (home / "x/app.sock.token").string());
  EXPECT_FALSE(std::filesystem::exists(home / "x"));
  EXPECT_FALSE(std::filesystem::exists(home / ".cache"));
}

TEST_F(RendezvousPaths, EmptyOverrideUsesTheDefaults) {
  ::setenv("VESK_MCP_SOCKET", "", 1);
  // tokenPath has to be asked first: socketPath creates .cache, and the check on the next line
  // would then fail.
  EXPECT_EQ(tokenPath(), (home / ".cache/pelorand/mcp-token").string());
  EXPECT_FALSE(std::filesystem::exists(home / ".cache"));  // only the socket path creates
  EXPECT_EQ(socketPath(), (home / ".cache/pelorand/mcp-bridge.sock").string());
}

TEST_F(RendezvousPaths, SocketPathCreatesPrivateDirectoriesWhateverTheUmask) {
  // With a umask of 0 the mode given to mkdir arrives unfiltered, so a directory asked for with
  // 0777 would show up as such. The old mask returns before any assertion can leave the test.
  const mode_t old = ::umask(0);
  const auto path = socketPath();
  ::umask(old);
  EXPECT_EQ(path, (home / ".cache/pelorand/mcp-bridge.sock").string());
  for (const auto* dir : {".cache", ".cache/pelorand"}) {
    struct stat st{};
    ASSERT_EQ(::stat((home / dir).c_str(), &st), 0) << dir;
    // The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  // An existing directory keeps its own mode.
  std::filesystem::permissions(home / ".cache/pelorand", std::filesystem::perms::owner_all |
                                                             std::filesystem::perms::group_read |
                                                             std::filesystem::perms::group_exec);
  // The mode is now 0750, wider than the 0700 given to new directories, so a call that reset it
  // would be noticed.
  socketPath();
  struct stat st{};
  ::stat((home / ".cache/pelorand").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(RendezvousPaths, HomeWithTrailingSlashJoinsWithOneSlash) {
  ::setenv("HOME", (home.path().string() + "/").c_str(), 1);
  EXPECT_EQ(tokenPath(), home.path().string() + "/.cache/pelorand/mcp-token");
}

}  // namespace
}  // namespace vesk
