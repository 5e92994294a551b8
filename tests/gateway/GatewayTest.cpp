// Black-box tests: the built vesk-mcp runs as a process, with a stand-in bridge listening on
// a socket of the test's own.

#include "support/SocketServer.hpp"
#include "support/Support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vesk {
namespace {

using json = nlohmann::json;
using test::FakeBridge;

// The exact text expected whenever an exchange with the bridge fails: nobody listening, an empty
// reply, an answer that is not JSON, or an unknown outcome. It is compared whole, so any change of
// wording in the program must be repeated here.
constexpr std::string_view kAppNotRunning =
    "Pelorand isn't running, so the agent has no gateway to your hosts. Open Pelorand and try "
    "again \u2014 it holds the keys, shows you the commands, and asks before running anything "
    "risky.";

// GoogleTest builds a new fixture for each test, so every test gets its own directory, and with it
// its own socket path and token file.
class Gateway : public ::testing::Test {
 protected:
  std::string socket() const { return (dir / "bridge.sock").string(); }

  // Runs vesk-mcp on `input`; checks the process contract (exit 0, nothing on standard
  // error, each answer one compact line) and returns the answers.
  std::vector<json> run(std::string_view input) {
    // The socket path goes in through the environment, and HOME points into the temporary
    // directory so the child is not given the real one.
    const auto result = test::runProcess(
        {VESK_MCP_PATH}, input, {"VESK_MCP_SOCKET=" + socket(), "HOME=" + dir.path().string()});
    // These checks are EXPECT because the ASSERT forms need a function returning void. A failure
    // is recorded and the answers are still returned, so callers check the count themselves before
    // indexing.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    std::vector<json> answers;
    std::string_view out = result.out;
    while (!out.empty()) {
      const auto nl = out.find('\n');
      EXPECT_NE(nl, std::string_view::npos) << "unterminated output: " << out;
      const std::string line(out.substr(0, nl));
      // The npos case needs its own branch: npos + 1 wraps to 0, which would remove nothing and
      // loop forever on an unterminated last line.
      out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
      // With exceptions turned off, bad JSON gives a discarded value, which is not an object, so
      // the next check reports the line instead of the test being thrown out of.
      auto value = json::parse(line, nullptr, false);
      EXPECT_TRUE(value.is_object()) << line;
      // nlohmann::json keeps object keys sorted, so this asks for more than the absence of blanks:
      // "id" must also be written before "jsonrpc", for example.
      EXPECT_EQ(line, value.dump()) << "not compact";
      answers.push_back(std::move(value));
    }
    // Kept because parsing hides spelling: "\/" and "/" give the same string, so only the raw
    // bytes show whether slashes were escaped.
    raw = result.out;
    return answers;
  }

  static json toolCall(const json& id, std::string_view name, const json& arguments) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"method", "tools/call"},
            {"params", {{"name", name}, {"arguments", arguments}}}};
  }

  // json::array makes the content a list of one item whatever the braces inside would otherwise be
  // deduced as, since nlohmann turns a brace list of string-keyed pairs into an object.
  static json toolResult(std::string_view text, bool isError) {
    return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", isError}};
  }

  // Each message takes one line, because dump() without an indent writes no line breaks and
  // escapes those inside strings.
  static std::string lines(std::initializer_list<json> messages) {
    std::string input;
    for (const auto& m : messages) input += m.dump() + "\n";
    return input;
  }

  test::TempDir dir;
  // Standard output of the latest run, overwritten by the next one.
  std::string raw;
};

// An empty expected list means the program must stay silent and still exit with 0. Comparing whole
// vectors checks the number and order of the answers as well as their content.
TEST_F(Gateway, AnswersByMethodAndId) {
  struct Row {
    const char* name;
    std::string input;
    std::vector<json> expected;
  };
  // The version in the answer is fixed: the row that asks for 2099-01-01 still expects 2024-11-05.
  const json initialize = json::parse(
      R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"vesk-mcp","version":"0.2.0"}})");
  const std::vector<Row> rows = {
      {"ping with id",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
       "\n",
       {json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})")}},
      {"ping without id",
       R"({"jsonrpc":"2.0","method":"ping"})"
       "\n",
       {}},
      {"ids echoed by type",
       R"({"id":"a/b","method":"ping"})"
       "\n"
       R"({"id":null,"method":"ping"})"
       "\n"
       R"({"id":-2.5,"method":"ping"})"
       "\n",
       {json::parse(R"({"jsonrpc":"2.0","id":"a/b","result":{}})"),
        json::parse(R"({"jsonrpc":"2.0","id":null,"result":{}})"),
        json::parse(R"({"jsonrpc":"2.0","id":-2.5,"result":{}})")}},
      {"unknown method",
       R"({"id":7,"method":"resources/list"})"
       "\n",
       {json::parse(
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: resources/list"}})")}},
      {"no method, or not a string",
       R"({"id":8,"result":{}})"
       "\n"
       R"({"id":9,"method":3})"
       "\n",
       {json::parse(
            R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: "}})"),
        json::parse(
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found: "}})")}},
      {"notifications never answered",
       R"({"id":1,"method":"notifications/initialized"})"
       "\n"
       R"({"id":2,"method":"notifications/cancelled","params":{"requestId":1}})"
       "\n",
       {}},
      {"initialize, any version asked",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       {{{"jsonrpc", "2.0"}, {"id", 0}, {"result", initialize}}}},
      {"junk lines dropped, later lines answered",
       "\n   \n{not json\n[{\"id\":1,\"method\":\"ping\"}]\n42\n\"ping\"\n\xff\xfe\n"
       "{\"id\":5,\"method\":\"ping\"}\r\n{\"id\":6,\"method\":\"ping\"}",
       {json::parse(R"({"jsonrpc":"2.0","id":5,"result":{}})"),
        json::parse(R"({"jsonrpc":"2.0","id":6,"result":{}})")}},
      {"nothing at all", "", {}},
  };
  // Each row starts a process of its own, so no row depends on what an earlier one sent.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.input), row.expected);
  }
}

TEST_F(Gateway, ToolsListIsTheCatalogue) {
  const auto answers = run(R"({"id":1,"method":"tools/list"})"
                           "\n");
  ASSERT_EQ(answers.size(), 1u);
  const json& tools = answers[0]["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  // Whole objects are compared, so an extra or missing key fails just as a changed description
  // does.
  EXPECT_EQ(tools[0], json::parse(R"j({"name":"list_hosts",
    "description":"List the SSH hosts saved in Pelorand that the agent may use, with their trust tier (dev/staging/prod).",
    "inputSchema":{"type":"object","properties":{}}})j"));
  // The delimiter j is needed here: the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(tools[1], json::parse(R"j({"name":"ssh_run",
    "description":"Run a shell command on one of the user's saved SSH hosts, through Pelorand. The user sees the command in a live terminal and approves it (dev hosts may auto-run safe commands). Destructive commands are hard-blocked. Returns the command output.",
    "inputSchema":{"type":"object","properties":{
      "host":{"type":"string","description":"Hostname (as saved in Pelorand)"},
      "user":{"type":"string","description":"SSH username (optional; defaults to the saved user)"},
      "command":{"type":"string","description":"The shell command to run"}},
      "required":["host","command"]}})j"));
  // Slashes are written as they are.
  EXPECT_NE(raw.find("(dev/staging/prod)"), std::string::npos);
}

TEST_F(Gateway, WithoutTheApplicationEveryToolCallSaysSoAndIdsStillAdvance) {
  // First two exchanges fail (no bridge, then a bridge that hangs up); the third reaches it.
  int calls = 0;
  // The counter is declared before the bridge because the callback refers to it, and locals are
  // destroyed in reverse order. Calls 1 and 2 get an empty reply, call 3 a real one.
  FakeBridge bridge(socket(), [&](const std::string&) -> std::string {
    return ++calls < 3 ? ""
                       : R"({"id":99,"outcome":"ran","output":"ok"})"
                         "\n";
  });
  const auto answers = run(lines({toolCall(1, "list_hosts", json::object()),
                                  toolCall(2, "ssh_run", {{"host", "h"}, {"command", "ls"}}),
                                  toolCall(3, "ssh_run", {{"host", "h"}, {"command", "ls"}})}));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["result"], toolResult(kAppNotRunning, true));
  EXPECT_EQ(answers[1]["result"], toolResult(kAppNotRunning, true));
  EXPECT_EQ(answers[2]["result"], toolResult("ok", false));  // the answer's id is not compared
  const auto requests = bridge.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Failed exchanges use up a number too: the requests carry 1, 2 and 3, although only the third
  // was answered.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(json::parse(requests[i])["id"], i + 1);
}

// Nothing is created at the socket path here. The call must still produce a normal answer with
// isError set, and run() checks that the process exits with 0.
TEST_F(Gateway, NoBridgeListeningAtAll) {
  const auto answers = run(lines({toolCall(1, "list_hosts", json::object())}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"], toolResult(kAppNotRunning, true));
}

TEST_F(Gateway, ListHostsFormatsOneLinePerHost) {
  struct Row {
    const char* answer;
    std::string text;
  };
  // The first row also carries an outcome of "error" and an output, which must not affect a host
  // list. A missing list and an empty one read the same, and neither is an error.
  const Row rows[] = {
      {R"({"id":1,"hosts":[{"name":"Web box","host":"web.example","user":"deploy","port":22,"tier":"dev"},
          {"name":"DB","host":"10.0.0.5","user":"root","port":2222,"tier":"prod"}],"outcome":"error","output":"x"})",
       "deploy@web.example:22  [dev]  Web box\nroot@10.0.0.5:2222  [prod]  DB"},
      {R"({"id":1})", "No hosts are saved in Pelorand yet."},
      {R"({"id":1,"hosts":[]})", "No hosts are saved in Pelorand yet."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    // The first answer is spread over two source lines, so it is parsed and dumped again to fit on
    // the single line the bridge sends.
    FakeBridge bridge(socket(),
                      [&](const std::string&) { return json::parse(row.answer).dump() + "\n"; });
    const auto answers = run(lines({toolCall(4, "list_hosts", {{"ignored", true}})}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["result"], toolResult(row.text, false));
    ASSERT_EQ(bridge.requests().size(), 1u);
    // The client's id was 4 and the bridge sees 1, so the two numberings are separate. The
    // unexpected argument is not passed on.
    EXPECT_EQ(json::parse(bridge.requests()[0]), json::parse(R"({"id":1,"method":"listHosts"})"));
  }
}

TEST_F(Gateway, SshRunPassesTheOutcomeThrough) {
  struct Row {
    const char* answer;
    std::string text;
    bool isError;
  };
  // Only "ran" counts as success. A missing outcome is an error that keeps its output, a missing
  // output becomes "(no output)", and an unknown outcome is treated like an unreadable answer.
  const Row rows[] = {
      {R"({"id":1,"outcome":"ran","output":"a/b\n"})", "a/b\n", false},
      {R"({"id":1,"outcome":"ran"})", "(no output)", false},
      {R"({"id":1,"outcome":"declined","output":"You declined"})", "You declined", true},
      {R"({"id":1,"output":"no outcome"})", "no outcome", true},
      {R"({"id":1,"outcome":"hardBlocked"})", "(no output)", true},
      {R"({"id":1,"outcome":"exploded"})", std::string(kAppNotRunning), true},
      {R"(not json at all)", std::string(kAppNotRunning), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    // The answer is sent as written, without the parse and dump used for the host list, because
    // the last row is deliberately not JSON.
    FakeBridge bridge(socket(), [&](const std::string&) { return std::string(row.answer) + "\n"; });
    const auto answers =
        run(lines({toolCall(1, "ssh_run", {{"host", "db1"}, {"command", " ls  /tmp "}})}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["result"], toolResult(row.text, row.isError));
  }
}

TEST_F(Gateway, SshRunChecksArgumentsBeforeContactingTheApplication) {
  FakeBridge bridge(socket(), [](const std::string&) {
    return std::string(R"({"id":1,"outcome":"ran","output":"done"})") + "\n";
  });
  const auto answers = run(lines({
      toolCall(1, "ssh_run", {{"host", "h"}}),
      toolCall(2, "ssh_run", {{"host", "h"}, {"command", 5}}),
      toolCall(3, "ssh_run", {{"command", "ls"}}),
      toolCall(4, "ssh_run", {{"host", "h"}, {"command", "uptime"}, {"user", 12}, {"x", 1}}),
      toolCall(5, "ssh_run", {{"host", ""}, {"command", ""}, {"user", "ops"}}),
      toolCall(6, "Ssh_Run", json::object()),
      {{"id", 7}, {"method", "tools/call"}},
      {{"id", 8}, {"method", "tools/call"}, {"params", {{"name", 3}}}},
      {{"method", "tools/call"}, {"params", {{"name", "list_hosts"}}}},
  }));
  const std::string missing = "ssh_run requires 'host' and 'command'.";
  // Nine messages go in and eight answers come out, since the last message has no id. The answer
  // at index i therefore belongs to id i + 1.
  ASSERT_EQ(answers.size(), 8u);
  EXPECT_EQ(answers[0]["result"], toolResult(missing, true));
  EXPECT_EQ(answers[1]["result"], toolResult(missing, true));
  EXPECT_EQ(answers[2]["result"], toolResult(missing, true));
  EXPECT_EQ(answers[3]["result"], toolResult("done", false));
  // Empty strings count as given; only a missing or non-string host or command is refused.
  EXPECT_EQ(answers[4]["result"], toolResult("done", false));
  EXPECT_EQ(answers[5]["result"], toolResult("Unknown tool: Ssh_Run", true));
  // A call without params and one whose name is a number both read as an empty tool name.
  EXPECT_EQ(answers[6]["result"], toolResult("Unknown tool: ", true));
  EXPECT_EQ(answers[7]["result"], toolResult("Unknown tool: ", true));

  // Only the two valid runs and the id-less list_hosts reached the application, numbered
  // from 1; a non-string user is left out, empty strings go as they are.
  const auto requests = bridge.requests();
  // Client ids 4 and 5 and the call without an id become 1, 2 and 3, so refused calls use up no
  // number.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(json::parse(requests[0]),
            json::parse(R"({"id":1,"method":"run","host":"h","command":"uptime"})"));
  EXPECT_EQ(json::parse(requests[1]),
            json::parse(R"({"id":2,"method":"run","host":"","user":"ops","command":""})"));
  // Leaving out the id only suppresses the answer; the call itself is still carried out.
  EXPECT_EQ(json::parse(requests[2]), json::parse(R"({"id":3,"method":"listHosts"})"));
}

TEST_F(Gateway, CapabilityTokenIsReadOnceAndTrimmed) {
  struct Row {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> token;
  };
  // An absent token means the request must have no "token" key, which differs from the blank file,
  // where the key is present and empty. Blanks are trimmed only at the ends, so the no-break space
  // inside the first token stays.
  const Row rows[] = {
      {"surrounding blanks and line breaks", " \t s3cr3t/tok\u00a0en \r\n\u2028",
       "s3cr3t/tok\u00a0en"},
      {"blank file", " \n", ""},
      {"no file", std::nullopt, std::nullopt},
      {"not UTF-8", "tok\xc3\x28", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's token, which would otherwise still be there for the "no file" row.
    // Removing a file that does not exist is not an error.
    std::filesystem::remove(socket() + ".token");
    if (row.file) test::writeFile(socket() + ".token", *row.file);
    FakeBridge bridge(socket(), [](const std::string&) { return std::string("{\"id\":1}\n"); });
    run(lines({toolCall(1, "list_hosts", json::object())}));
    ASSERT_EQ(bridge.requests().size(), 1u);
    const auto request = json::parse(bridge.requests()[0]);
    if (row.token) {
      EXPECT_EQ(request["token"], *row.token);
    } else {
      EXPECT_FALSE(request.contains("token"));
    }
  }
}

// A socket at the path that another user put there (in a shared folder, say) is not the
// application: vesk-mcp answers as when it is not running, and sends it nothing, the token
// least of all. Needs root, to be the other user (nobody) in a child.
TEST_F(Gateway, ASocketOfAnotherUserIsNeverSentTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  test::writeFile(socket() + ".token", "the-secret-token\n");
  // Lets the unprivileged child create its socket in a directory owned by root.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // The child reports over this pipe in two bytes: first that it is listening, then 1 or 0 for
  // whether it received anything.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // Built before the fork, because making a string may allocate, which is not async-signal-safe in
  // the child.
  const std::string path = socket();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls: the parent may have threads.
    constexpr uid_t nobody = 65534;
    ::close(report[0]);
    // Groups and gid must go before the uid: once setuid has given up root, the process may no
    // longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      ::_exit(3);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // No terminator is copied; the zeroed address supplies it, so the path must be shorter than
    // sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
      ::_exit(4);
    }
    // Sent only after listen() has succeeded, so the parent cannot start vesk-mcp before a
    // connection is possible.
    char ready = 'r';
    (void)!::write(report[1], &ready, 1);
    pollfd waiting{fd, POLLIN, 0};
    // The client is expected to connect and then back out. If no connection comes within 20
    // seconds, exit code 5 tells that apart from a silent client.
    if (::poll(&waiting, 1, 20'000) != 1) ::_exit(5);
    const int peer = ::accept(fd, nullptr, nullptr);
    char received = 0;  // whether the client sent anything before it closed, within 5 s
    char buffer[256];
    pollfd reading{peer, POLLIN, 0};
    // A client that closes without sending also makes the socket readable, but read() then returns
    // 0 and received stays 0.
    if (::poll(&reading, 1, 5'000) == 1 && ::read(peer, buffer, sizeof buffer) > 0) received = 1;
    (void)!::write(report[1], &received, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char ready = 0;
  // Blocks until the listener is up. The parent has closed its own write end, so a child that dies
  // early gives a read of 0 instead of a wait without end.
  ASSERT_EQ(::read(report[0], &ready, 1), 1) << "the other user's listener did not start";
  const auto answers = run(toolCall(1, "list_hosts", json::object()).dump() + "\n");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"], toolResult(kAppNotRunning, true));
  // Starts at -1 so that a report that never arrives cannot pass for "nothing received".
  char received = -1;
  EXPECT_EQ(::read(report[0], &received, 1), 1);
  ::close(report[0]);
  int status = 0;
  // The exit code is checked before the verdict, since a child that failed on the way proves
  // nothing about what was sent.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "3: no setuid, 4: no listener, 5: vesk-mcp never came";
  EXPECT_EQ(received, 0) << "vesk-mcp sent the other user's socket a request";
}

TEST_F(Gateway, VersionAndHelpFlags) {
  // Calls runProcess directly, since run() accepts only JSON lines. The version here must match
  // the one in the initialize answer above.
  const auto version = test::runProcess({VESK_MCP_PATH, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vesk-mcp 0.2.0\n");
  EXPECT_EQ(test::runProcess({VESK_MCP_PATH, "--help"}).status, 0);
}

}  // namespace
}  // namespace vesk
