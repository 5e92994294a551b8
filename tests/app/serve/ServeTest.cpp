// vesk serve end to end: the real vesk-mcp talks to a real vesk serve, which runs commands
// over the real OpenSSH client against a real sshd on loopback.

#include "support/SSHServer.hpp"
#include "support/ServeHarness.hpp"
#include "support/Support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vesk::test {
namespace {

using json = nlohmann::json;

std::string threeTiers() {
  return R"(# the same machine three times, once per tier
[[host]]
name = "dev-box"
address = "127.0.0.1"
tier = "dev"
rules = [ { kind = "deny", pattern = "git push*" } ]

[[host]]
name = "stage-box"
address = "127.0.0.1"
tier = "staging"

[[host]]
name = "prod-box"
address = "127.0.0.1"
tier = "prod"
)";
}

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    sshd = SSHServer::start(whyNot);
    if (!sshd) GTEST_SKIP() << "no OpenSSH server for this test: " << whyNot;
    hostsFile = dir / "hosts.toml";
    writeFile(hostsFile, threeTiers());
    ::chmod(hostsFile.c_str(), 0600);
  }

  bool start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--hosts", hostsFile.string(), "--ssh-config",
                                  sshd->sshConfig().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return serve.start(args);
  }

  std::string shown(std::string_view tier, std::string_view name) const {
    return sshd->user() + "@127.0.0.1:" + std::to_string(sshd->port()) + "  [" + std::string(tier) +
           "]  " + std::string(name);
  }

  TempDir dir;
  std::unique_ptr<SSHServer> sshd;
  std::filesystem::path hostsFile;
  ServeProcess serve{dir / "serve"};
};

TEST_F(Serve, EveryOutcomeOverRealSSH) {
  ASSERT_TRUE(start({"--approve", "no"})) << serve.log();
  const auto mark = (dir / "never").string();
  struct Row {
    ToolCall call;
    std::string text;  // exact, or a part when `part`
    bool isError;
    bool part = false;
  };
  auto asUser = [](ToolCall call, std::string user) {
    call.arguments["user"] = std::move(user);
    return call;
  };
  const std::vector<Row> rows = {
      {listHosts(),
       shown("dev", "dev-box") + "\n" + shown("staging", "stage-box") + "\n" +
           shown("prod", "prod-box"),
       false},
      {sshRun("dev-box", "printf 'out%sput\\n' -"), "out-put\n", false},
      {sshRun("dev-box", "echo out; echo err >&2"), "err", false, true},
      {sshRun("dev-box", "echo partial; exit 3"), "partial\n[exit status 3]", false},
      {sshRun("dev-box", "true"), "(no output)", false},
      {sshRun("prod-box", "touch " + mark),
       "Nobody is at vesk serve to approve 'touch " + mark + "' on prod-box, so it was not run.",
       true},
      {sshRun("dev-box", "rm -rf /"),
       "Blocked: 'rm -rf /' matches the non-overridable safety floor and was not run.", true},
      {sshRun("dev-box", "git push origin main"),
       "Denied by a rule on dev-box. The command was not run.", true},
      {sshRun("nowhere", "touch " + mark), "dev-box, stage-box, prod-box", true, true},
      {sshRun("127.0.0.1", "touch " + mark), "dev-box, stage-box, prod-box", true, true},
      // The address with the user the agent was shown is still three hosts.
      {sshRun(sshd->user() + "@127.0.0.1", "touch " + mark), "prod-box", true, true},
      // Not valid UTF-8: still answered, with U+FFFD in place of the bad byte.
      {sshRun("dev-box", "printf 'a\\377b'"),
       "a\xEF\xBF\xBD"
       "b",
       false},
      {asUser(sshRun("dev-box", "echo hi"), "no-such-user-here"), "Execution failed", true, true},
      {asUser(sshRun("dev-box", "whoami"), sshd->user()), sshd->user() + "\n", false},
  };
  std::vector<ToolCall> calls;
  for (const auto& row : rows) calls.push_back(row.call);
  const auto answers = serve.agent(calls);
  ASSERT_EQ(answers.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + ": " + rows[i].call.arguments.dump());
    if (rows[i].part) {
      EXPECT_NE(answers[i].text.find(rows[i].text), std::string::npos) << answers[i].text;
    } else {
      EXPECT_EQ(answers[i].text, rows[i].text);
    }
    EXPECT_EQ(answers[i].isError, rows[i].isError) << answers[i].text;
  }
  EXPECT_FALSE(std::filesystem::exists(mark)) << "a command nobody approved ran";

  // One audit line per request, never the token or the output.
  const auto audit = serve.audit();
  ASSERT_EQ(audit.size(), rows.size()) << readFile(serve.auditFile());
  const std::string token = readFile(serve.socket().string() + ".token");
  const std::string text = readFile(serve.auditFile());
  EXPECT_EQ(text.find(token.substr(0, 64)), std::string::npos);
  EXPECT_EQ(text.find("out-put"), std::string::npos);
  EXPECT_EQ(audit[1]["outcome"], "ran");
  EXPECT_EQ(audit[1]["approval"], "auto");
  EXPECT_EQ(audit[3]["exitStatus"], 3);
  EXPECT_EQ(audit[5]["approval"], "nobodyToAsk");
  EXPECT_EQ(audit[6]["decision"], "hardBlocked");
  EXPECT_EQ(audit[8]["reason"], "unknown host");
  EXPECT_EQ(audit[9]["reason"], "ambiguous host");
  struct stat info{};
  ASSERT_EQ(::stat(serve.auditFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(serve.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(serve.socket())) << "the socket outlived serve";
}

TEST_F(Serve, ApprovedCommandsRunAndOutputIsCappedHeadAndTail) {
  ASSERT_TRUE(start({"--approve", "yes", "--output-limit", "1024"})) << serve.log();
  EXPECT_NE(serve.log().find("WARNING"), std::string::npos);
  const auto mark = dir / "made";
  const auto answers = serve.agent(
      {sshRun("prod-box", "touch " + mark.string()), sshRun("dev-box", "seq 1 200000")});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[0].isError) << answers[0].text;
  EXPECT_TRUE(std::filesystem::exists(mark));
  const std::string& capped = answers[1].text;
  EXPECT_FALSE(answers[1].isError);
  EXPECT_EQ(capped.rfind("1\n2\n3\n", 0), 0u) << capped.substr(0, 40);
  EXPECT_NE(capped.find("199999\n200000\n"), std::string::npos);
  EXPECT_LT(capped.size(), 4096u);
  // seq prints 1288895 bytes; 2048 are kept.
  EXPECT_NE(capped.find("1286847"), std::string::npos) << capped;
}

TEST_F(Serve, UnreachableHostsAndLostConnectionsSayWhatHappened) {
  writeFile(hostsFile, threeTiers() + R"(
[[host]]
name = "closed"
address = "127.0.0.1"
port = 1
tier = "dev"
)");
  ASSERT_TRUE(start({"--approve", "no"})) << serve.log();
  const auto unreachable = serve.agent({sshRun("closed", "echo hi")});
  EXPECT_TRUE(unreachable[0].isError);
  EXPECT_NE(unreachable[0].text.find("Execution failed"), std::string::npos) << unreachable[0].text;
  EXPECT_NE(unreachable[0].text.find("refused"), std::string::npos) << unreachable[0].text;

  const auto begun = dir / "begun";
  auto running = std::async(std::launch::async, [&] {
    return serve.agent(
        {sshRun("dev-box", "echo started; touch " + begun.string() + "; sleep 30; echo never")});
  });
  for (int i = 0; i < 400 && !std::filesystem::exists(begun); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sshd->kill();
  const auto lost = running.get();
  EXPECT_TRUE(lost[0].isError);
  EXPECT_NE(lost[0].text.find("started"), std::string::npos) << lost[0].text;
  EXPECT_EQ(lost[0].text.find("never"), std::string::npos) << lost[0].text;
}

TEST_F(Serve, TimeLimitStopsTheCommand) {
  ASSERT_TRUE(start({"--approve", "no", "--time-limit", "1"})) << serve.log();
  const auto answers = serve.agent({sshRun("dev-box", "echo begun; sleep 30")});
  EXPECT_TRUE(answers[0].isError);
  EXPECT_NE(answers[0].text.find("begun"), std::string::npos) << answers[0].text;
  EXPECT_NE(answers[0].text.find("1 s"), std::string::npos) << answers[0].text;
}

TEST_F(Serve, HostsFileEditsApplyAndBadEditsKeepTheLastGoodSet) {
  ASSERT_TRUE(start({"--approve", "no"})) << serve.log();
  // A good edit: a fourth host. Same-second edits differ in size, so the change is seen.
  writeFile(hostsFile, threeTiers() +
                           "\n[[host]]\nname = \"added\"\naddress = \"127.0.0.1\"\n"
                           "tier = \"dev\"\n");
  ASSERT_TRUE(serve.waitForLog("4 hosts")) << serve.log();
  EXPECT_EQ(serve.agent({sshRun("added", "echo here")})[0].text, "here\n");

  writeFile(hostsFile, threeTiers() + "\n[[host]]\nname = \"bad\"\ntier = \"prd\"\n");
  ASSERT_TRUE(serve.waitForLog("keeping the 4 hosts")) << serve.log();
  EXPECT_NE(serve.log().find("hosts.toml:"), std::string::npos);
  EXPECT_EQ(serve.agent({sshRun("added", "echo still")})[0].text, "still\n");
}

TEST_F(Serve, RefusesBadStartsAndRequestsWithoutTheToken) {
  // A bad hosts file: no start, and the reason with its place.
  writeFile(hostsFile, "[[host]]\nname = \"x\"\ntier = \"prd\"\n");
  EXPECT_FALSE(start({"--approve", "no"}));
  EXPECT_NE(serve.log().find("hosts.toml:3:"), std::string::npos) << serve.log();
  serve.stop();
  writeFile(hostsFile, threeTiers());

  ASSERT_TRUE(start({"--approve", "no"})) << serve.log();
  const std::string token = readFile(serve.socket().string() + ".token");
  // A second serve while one answers: says so, exits 1, keeps the token.
  std::vector<std::string> argv{VESK_PATH, "serve", "--hosts", hostsFile.string()};
  const auto second = runProcess(argv, {}, serve.env());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("already answering"), std::string::npos) << second.err;
  EXPECT_EQ(readFile(serve.socket().string() + ".token"), token);

  // A request with a wrong token is closed unanswered: the agent reads "not running".
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, serve.socket().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string line = R"({"id":1,"method":"listHosts","token":"guess"})"
                           "\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  char byte = 0;
  EXPECT_EQ(::read(fd, &byte, 1), 0);
  ::close(fd);

  // The token survives a restart, so running agents keep working.
  EXPECT_EQ(serve.stop(), 0);
  ASSERT_TRUE(start({"--approve", "no"})) << serve.log();
  EXPECT_EQ(readFile(serve.socket().string() + ".token"), token);
  EXPECT_FALSE(serve.agent({listHosts()})[0].isError);
  serve.stop();

  // A token file others may read is refused.
  ::chmod((serve.socket().string() + ".token").c_str(), 0644);
  EXPECT_FALSE(start({"--approve", "no"}));
  EXPECT_NE(serve.log().find("readable or writable by others"), std::string::npos) << serve.log();
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

TEST_F(Serve, ManyAgentsAtOnceAreAllAnsweredAndNothingIsLeftBehind) {
  ASSERT_TRUE(start({"--approve", "no"})) << serve.log();
  // Warm: the control master and the first lookups.
  ASSERT_EQ(serve.agent({sshRun("dev-box", "true")})[0].text, "(no output)");
  const std::size_t descriptors = openDescriptors(serve.pid());

  std::vector<std::future<std::vector<ToolAnswer>>> agents;
  for (int i = 0; i < 200; ++i) {
    agents.push_back(std::async(std::launch::async, [&] { return serve.agent({listHosts()}); }));
  }
  for (int i = 0; i < 50; ++i) {
    agents.push_back(std::async(std::launch::async, [&, i] {
      return serve.agent({sshRun("dev-box", "echo " + std::to_string(i))});
    }));
  }
  const std::string hostsText = shown("dev", "dev-box");
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const auto answers = agents[i].get();
    ASSERT_EQ(answers.size(), 1u);
    if (i < 200) {
      EXPECT_EQ(answers[0].text.rfind(hostsText, 0), 0u) << answers[0].text;
    } else {
      // The remote login shell's own start-up may print first (many start at once here).
      EXPECT_TRUE(answers[0].text.ends_with("\n" + std::to_string(i - 200) + "\n") ||
                  answers[0].text == std::to_string(i - 200) + "\n")
          << answers[0].text;
    }
  }
  // The last connections may still be closing; the warm-up's own may have been still open
  // when counted.
  for (int i = 0; i < 100 && openDescriptors(serve.pid()) > descriptors; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(openDescriptors(serve.pid()), descriptors)
      << runShell("ls -l /proc/" + std::to_string(serve.pid()) + "/fd").out;
  EXPECT_NE(runShell("pgrep -P " + std::to_string(serve.pid())).status, 0)
      << "a child of vesk serve is still there";
}

TEST(ServeDemo, TheRunScriptPlaysTheAgentSessionOverRealSSH) {
  if (!std::filesystem::exists("/usr/sbin/sshd")) GTEST_SKIP() << "no sshd";
  const auto result =
      runProcess({"bash", std::string(VESK_SOURCE_DIR) + "/scripts/demo.sh", VESK_BINARY_DIR});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  for (const std::string_view expected : {
           "tools offered: list_hosts, ssh_run",
           "[dev]  dev-box\n",
           "[prod]  prod-box\n",
           "| Linux\n",
           "| Nobody is at vesk serve to approve 'mkdir -p /tmp/vesk-demo-build",
           "| Blocked: 'sudo rm -rf /' matches the non-overridable safety floor and was not run.",
           "| Denied by a rule on dev-box. The command was not run.",
           "bytes left out ...]\n   | 99995\n",
           "| No saved host is named \"db-9\". Use one of: dev-box, stage-box, prod-box.",
       }) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
  }
}

// An allow rule covers the commands it names, not what an agent appends to them: on a prod
// host that allows "uptime*", uptime runs, and "uptime; touch FILE" asks, which with nobody
// at the terminal means it is declined and FILE never made.
TEST_F(Serve, AnAllowRuleDoesNotCoverWhatIsAppended) {
  writeFile(hostsFile, threeTiers() + R"(
[[host]]
name = "prod-up"
address = "127.0.0.1"
tier = "prod"
rules = [ { kind = "allow", pattern = "uptime*" } ]
)");
  ASSERT_TRUE(start()) << serve.log();  // no terminal: nobody to approve
  const auto mark = (dir / "appended").string();
  const auto answers =
      serve.agent({sshRun("prod-up", "uptime"), sshRun("prod-up", "uptime; touch " + mark)});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[0].isError) << answers[0].text;
  EXPECT_NE(answers[0].text.find("load average"), std::string::npos) << answers[0].text;
  EXPECT_TRUE(answers[1].isError);
  EXPECT_EQ(answers[1].text, "Nobody is at vesk serve to approve 'uptime; touch " + mark +
                                 "' on prod-up, so it was not run.");
  EXPECT_FALSE(std::filesystem::exists(mark)) << "an appended command ran unapproved";
  const auto audit = serve.audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["decision"], "allow");
  EXPECT_EQ(audit[1]["decision"], "ask");
}

}  // namespace
}  // namespace vesk::test
