// vesk serve end to end: the real vesk-mcp talks to a real vesk serve, which runs commands
// over the real OpenSSH client against a real sshd on loopback.

#include "support/SSHServer.hpp"
#include "support/ServeHarness.hpp"
#include "support/Support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <dirent.h>
#include <functional>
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
      // Not a plain login name: refused before any ssh.
      {asUser(sshRun("dev-box", "touch " + mark), "$(touch " + mark + ")"),
       "The user \"$(touch " + mark + ")\" is not a plain login name", true, true},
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

  // One audit record per request (a command that ran has two lines), never the token or the
  // output.
  const auto audit = serve.auditRequests();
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
  EXPECT_EQ(audit[1]["stage"], "start") << "written before the command ran";
  EXPECT_TRUE(audit[1].contains("risk") && audit[1].contains("decision"));
  EXPECT_EQ(audit.back()["reason"], "not a plain login name");
  const auto verified = runProcess({VESK_PATH, "log", "--verify"}, {}, serve.env());
  EXPECT_EQ(verified.status, 0) << verified.err;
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

  // "started" is given a second to make its way here before the connection is cut.
  const auto begun = dir / "begun";
  auto running = std::async(std::launch::async, [&] {
    return serve.agent({sshRun(
        "dev-box", "echo started; sleep 1; touch " + begun.string() + "; sleep 30; echo never")});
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

// Processes on the host (this machine) whose whole command line is `command`.
std::size_t onHost(const std::string& command) {
  return static_cast<std::size_t>(
      std::stoul(runShell("pgrep -x -f -- '" + command + "' | wc -l").out));
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// After the time limit, after the agent hangs up, and after serve stops, nothing of the
// command is left on the host.
TEST_F(Serve, ACommandStoppedForAnyReasonLeavesNothingOnTheHost) {
  ASSERT_TRUE(start({"--approve", "no", "--time-limit", "3"})) << serve.log();
  // The shared connection up first, so that the limit goes to the command (on a loaded
  // machine the first login alone may take longer).
  ASSERT_TRUE(
      waitUntil([&] { return serve.agent({sshRun("dev-box", "true")})[0].text == "(no output)"; },
                std::chrono::seconds(60)));
  const std::string sleeping = "sleep 33." + std::to_string(::getpid());

  const auto limited = serve.agent({sshRun("dev-box", "echo begun; " + sleeping)});
  EXPECT_TRUE(limited[0].isError);
  EXPECT_EQ(limited[0].text,
            "Execution failed: The command did not finish within its time limit of 3 s and was "
            "stopped. Output so far:\nbegun\n");
  EXPECT_EQ(onHost(sleeping), 0u) << "the time limit left it running";

  // Now with a limit far off, so that only the hang-up or the stop can end it.
  EXPECT_EQ(serve.stop(), 0);
  ASSERT_TRUE(start({"--approve", "no", "--time-limit", "120"})) << serve.log();
  auto gone = serve.startAgent({sshRun("dev-box", sleeping)});
  ASSERT_TRUE(waitUntil([&] { return onHost(sleeping) == 1; }, std::chrono::seconds(20)));
  ServeProcess::killAgent(gone);
  // Within the stop's own bounds: up to 3 s for the session line and 10 s on the host.
  EXPECT_TRUE(waitUntil([&] { return onHost(sleeping) == 0; }, std::chrono::seconds(20)))
      << "the agent hung up and it kept running";

  auto running = serve.startAgent({sshRun("dev-box", sleeping)});
  ASSERT_TRUE(waitUntil([&] { return onHost(sleeping) == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(serve.stop(), 0);
  EXPECT_TRUE(waitUntil([&] { return onHost(sleeping) == 0; }, std::chrono::seconds(20)))
      << "serve stopped and it kept running";
  ServeProcess::killAgent(running);
  std::size_t stopped = 0;
  for (const auto& request : serve.auditRequests()) {
    if (!request.value("command", "").ends_with(sleeping)) continue;
    ++stopped;
    EXPECT_EQ(request["outcome"], "error") << request.dump();
  }
  EXPECT_EQ(stopped, 3u);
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

// A full disk under the audit log: the command is refused, with the reason, and nothing runs;
// room again, and the next one runs with its record whole.
TEST_F(Serve, ACommandWhoseRecordCannotBeWrittenDoesNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const auto state = dir / "serve" / "state";
  std::filesystem::create_directories(state);
  if (runShell("mount -t tmpfs -o size=64k vesk-full '" + state.string() + "'").status != 0) {
    GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { runShell("umount -l '" + at.string() + "'"); }
  } unmount{state};
  ASSERT_TRUE(start({"--approve", "no"})) << serve.log();
  const auto filler = state / "filler";
  runShell("cat /dev/zero > '" + filler.string() + "' 2>/dev/null");
  const auto mark = dir / "ran";
  const auto refused = serve.agent({sshRun("dev-box", "touch " + mark.string())});
  EXPECT_TRUE(refused[0].isError);
  EXPECT_TRUE(
      refused[0].text.starts_with("Execution failed: vesk serve cannot write its audit log ("))
      << refused[0].text;
  EXPECT_NE(refused[0].text.find("No space left on device"), std::string::npos) << refused[0].text;
  EXPECT_TRUE(refused[0].text.ends_with("), so the command was not run.")) << refused[0].text;
  EXPECT_EQ(refused[0].text.find('\n'), std::string::npos) << "one line";
  EXPECT_FALSE(std::filesystem::exists(mark)) << "it ran without a record";

  std::filesystem::remove(filler);
  const auto ran = serve.agent({sshRun("dev-box", "touch " + mark.string())});
  EXPECT_FALSE(ran[0].isError) << ran[0].text;
  EXPECT_TRUE(std::filesystem::exists(mark));
  const auto verified = runProcess({VESK_PATH, "log", "--verify"}, {}, serve.env());
  EXPECT_EQ(verified.status, 0) << verified.err;
  const auto log = runProcess({VESK_PATH, "log"}, {}, serve.env());
  EXPECT_EQ(log.err, "") << "a torn line was left";
  EXPECT_NE(log.out.find("touch " + mark.string()), std::string::npos) << log.out;
}

// Any process of the user can connect without the token, as fast as it likes, or connect and
// say nothing: the agent is still answered at once, and the log grows by a line a second.
TEST_F(Serve, FloodsOfRefusedAndSilentConnectionsNeitherStarveTheAgentNorFillTheLog) {
  ASSERT_TRUE(start({"--approve", "no"})) << serve.log();
  const auto connect = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, serve.socket().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    if (const int fd = connect(); fd >= 0) silent.push_back(fd);
  }
  std::atomic<bool> flooding{true};
  std::atomic<int> refusedSent{0};
  const auto floodStarted = std::chrono::steady_clock::now();
  std::thread flood([&] {
    const std::string line = R"({"id":1,"method":"listHosts"})"
                             "\n";
    while (flooding) {
      const int fd = connect();
      if (fd < 0) continue;
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0) ++refusedSent;
      ::close(fd);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // What the listener owes the agent is timed (list_hosts); a command also needs ssh to get
  // the CPU the flood takes, so it is only checked.
  const auto asked = std::chrono::steady_clock::now();
  const auto listed = serve.agent({listHosts()});
  const auto took = std::chrono::steady_clock::now() - asked;
  const auto ran = serve.agent({sshRun("dev-box", "echo here")});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  flooding = false;
  flood.join();
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStarted).count();
  for (const int fd : silent) ::close(fd);
  EXPECT_EQ(listed[0].text.rfind(shown("dev", "dev-box"), 0), 0u) << listed[0].text;
  EXPECT_EQ(ran[0].text, "here\n");
  EXPECT_LT(took, std::chrono::seconds(5)) << "the agent waited behind the flood";

  ASSERT_TRUE(serve.waitForLog("refused")) << serve.log();
  // The last period's count is told once that period is over.
  std::uint64_t counted = 0;
  std::size_t lines = 0;
  for (int i = 0; i < 100 && counted < static_cast<std::uint64_t>(refusedSent.load()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    counted = 0;
    lines = 0;
    for (const auto& line : serve.audit()) {
      if (line.value("decision", "") != "refused") continue;
      ++lines;
      counted += line.value("count", std::uint64_t{1});
    }
  }
  EXPECT_GE(refusedSent.load(), 100) << "the flood did not get through";
  EXPECT_GE(counted, static_cast<std::uint64_t>(refusedSent.load())) << "refusals went uncounted";
  EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 3) << "more than a line a second";
  std::size_t terminalLines = 0;
  for (std::size_t at = 0; (at = serve.log().find("] refused ", at)) != std::string::npos; ++at) {
    ++terminalLines;
  }
  EXPECT_LE(terminalLines, static_cast<std::size_t>(seconds) + 3);
}

// Hosts without a user or port make serve ask ssh -G about each: the socket answers before
// that is done, list_hosts waits for it a little, then shows the saved values, and the
// answers once they are all in.
TEST_F(Serve, TheSocketAnswersBeforeSshHasBeenAskedAboutEveryHost) {
  std::string many;
  for (int i = 0; i < 40; ++i) {
    many += "[[host]]\nname = \"h" + std::to_string(i) + "\"\naddress = \"10.0.0." +
            std::to_string(i) + "\"\ntier = \"dev\"\n";
  }
  writeFile(hostsFile, many);
  // An ssh whose -G takes 1 s per host: 40 s one after another.
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  writeFile(bin / "ssh",
            "#!/bin/sh\nfor a; do last=$a; done\nsleep 1\nprintf 'user from-ssh\\nport 2200\\n'\n");
  ::chmod((bin / "ssh").c_str(), 0700);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(serve.start({"--hosts", hostsFile.string(), "--approve", "no"},
                          {"PATH=" + bin.string() + ":" + std::getenv("PATH")}))
      << serve.log();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  const auto early = serve.agent({listHosts()});
  EXPECT_FALSE(early[0].isError);
  EXPECT_TRUE(early[0].text.find("@10.0.0.0:22  [dev]  h0") != std::string::npos ||
              early[0].text.find("from-ssh@10.0.0.0:2200  [dev]  h0") != std::string::npos)
      << early[0].text;
  // Stopping does not wait for the hosts not asked about yet.
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(serve.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(4));

  ASSERT_TRUE(serve.start({"--hosts", hostsFile.string(), "--approve", "no"},
                          {"PATH=" + bin.string() + ":" + std::getenv("PATH")}))
      << serve.log();
  EXPECT_TRUE(waitUntil(
      [&] {
        return serve.agent({listHosts()})[0].text.find("from-ssh@10.0.0.39:2200  [dev]  h39") !=
               std::string::npos;
      },
      std::chrono::seconds(30)))
      << serve.agent({listHosts()})[0].text;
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
  const auto audit = serve.auditRequests();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["decision"], "allow");
  EXPECT_EQ(audit[1]["decision"], "ask");
}

}  // namespace
}  // namespace vesk::test
