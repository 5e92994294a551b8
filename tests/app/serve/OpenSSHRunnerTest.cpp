/*
 * Runs OpenSSHRunner against a real sshd on this machine and checks output, failures, limits,
 * stopping and the sharing of connections. One server is started for the suite, and the tests are
 * skipped with the reason where none can start. A test gets its runner from runner(), and runAll()
 * or runOne() put commands on the fixture's io_context and run it until they have finished. As the
 * remote host is this machine, a test can look for marker files and processes itself to see
 * whether a stopped command is really gone.
 */
#include "serve/Hangup.hpp"
#include "serve/OpenSSHRunner.hpp"
#include "support/SSHServer.hpp"
#include "support/Support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vesk::app {
namespace {

using Result = std::expected<RunResult, MCPBridgeHandler::ExecutionError>;
using test::SSHServer;
using test::TempDir;
using namespace std::chrono_literals;

// Listing the folder takes a descriptor too, which is counted each time, so two results can be
// compared with each other but are one too high.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Our live children, from every thread's list.
std::size_t childProcesses() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // The kernel lists children by the thread that started them, so one thread's file is not
    // enough. If a thread has just ended, its file does not open and adds nothing.
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;) ++count;
  }
  return count;
}

std::string describe(const Result& result) {
  return result ? "output: " + testing::PrintToString(result->output)
                : "error: " + testing::PrintToString(result.error().description);
}

// One sshd for the suite; the test that kills sshd starts its own.
class OpenSSHRunnerTest : public testing::Test {
 protected:
  // A null server means that the start failed, with the reason left in `whyNot_`. The raw pointer
  // owns the server until TearDownTestSuite deletes it.
  static void SetUpTestSuite() { server_ = SSHServer::start(whyNot_).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "no OpenSSH server for this test: " << whyNot_;
    asio::steady_timer reactor(io_);  // asio opens its own descriptors on first use
    descriptors_ = openDescriptors();
  }
  void TearDown() override {
    // gtest calls TearDown after a skip in SetUp as well, when nothing has been counted.
    if (server_ == nullptr) return;
    runner_.reset();  // closes its shared connections
    EXPECT_EQ(openDescriptors(), descriptors_) << "a descriptor was left open";
    EXPECT_EQ(childProcesses(), 0u) << "a child process was left behind";
  }

  // The returned reference lasts until the next call or the end of the test, since each call
  // destroys the runner before it.
  OpenSSHRunner& runner(RunLimits limits = {}, const SSHServer* server = nullptr,
                        std::string program = "ssh") {
    // The old runner goes first, because the new one uses the same folder for its connections.
    runner_.reset();
    runner_.emplace(dir_ / "ssh", (server != nullptr ? server : server_)->sshConfig(), limits,
                    std::move(program));
    return *runner_;
  }

  // Runs every command at once and waits for all of them.
  std::vector<Result> runAll(OpenSSHRunner& runner, const std::vector<std::string>& commands,
                             RemoteTarget target = {"127.0.0.1"}) {
    // Full size from the start, so each command can write to its own place in whatever order they
    // finish.
    std::vector<Result> results(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      asio::co_spawn(io_, runner.run(target, commands[i]),
                     [&results, i](std::exception_ptr failure, Result result) {
                       // Leaves io_.run() below, so an exception in the runner fails the test.
                       if (failure) std::rethrow_exception(failure);
                       results[i] = std::move(result);
                     });
    }
    io_.run();
    // A context that has run out of work stays stopped. Without this the next run() would return
    // at once and leave the results unset.
    io_.restart();
    return results;
  }

  Result runOne(OpenSSHRunner& runner, std::string command, RemoteTarget target = {"127.0.0.1"}) {
    return std::move(runAll(runner, {std::move(command)}, std::move(target))[0]);
  }

  void hangUpWhileItRuns(OpenSSHRunner& ssh);

  static SSHServer* server_;
  static std::string whyNot_;
  asio::io_context io_;  // before the descriptor count: its own descriptors stay
  TempDir dir_;
  std::size_t descriptors_ = 0;
  // Optional, so that a test can replace its runner and TearDown can destroy it before it counts.
  std::optional<OpenSSHRunner> runner_;
};

SSHServer* OpenSSHRunnerTest::server_ = nullptr;
std::string OpenSSHRunnerTest::whyNot_;

TEST_F(OpenSSHRunnerTest, OutputBothStreamsAndExitStatus) {
  auto& ssh = runner();
  // A status other than 0 is added to the output on a line of its own: "abc" has no newline at its
  // end, so one is put in, while "out\nerr\n" needs none. The pause in the first row keeps the two
  // streams in order.
  static const struct {
    const char* command;
    const char* output;
    int status;
  } rows[] = {
      {"echo out; sleep 0.1; echo err >&2; exit 3", "out\nerr\n[exit status 3]", 3},
      {"printf abc; exit 1", "abc\n[exit status 1]", 1},
      {"true", "", 0},
      // Bytes that are not UTF-8 arrive as they are; the bridge's encoder deals with them.
      {"printf '\\377\\376ok\\200'", "\xFF\xFEok\x80", 0},
      // The command reaches the remote shell as one string.
      {"for w in 'a b' \"$HOME\"; do :; done; echo \"$((6*7))\" | tr 4 x", "x2\n", 0},
  };
  std::vector<std::string> commands;
  for (const auto& row : rows) commands.push_back(row.command);
  // Not in the table, because it checks the number of bytes; its result is the last one.
  commands.push_back("printf 12345678");
  const auto results = runAll(ssh, commands);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& result = results[i];
    ASSERT_TRUE(result) << rows[i].command << ": " << describe(result);
    EXPECT_EQ(result->output, rows[i].output) << rows[i].command;
    EXPECT_EQ(result->exitStatus, rows[i].status) << rows[i].command;
  }
  ASSERT_TRUE(results.back()) << describe(results.back());
  EXPECT_EQ(results.back()->outputBytes, 8u);
}

TEST_F(OpenSSHRunnerTest, UserFromTheRequest) {
  auto& ssh = runner();
  const auto ours = runOne(ssh, "id -un", {"127.0.0.1", server_->user(), server_->port()});
  ASSERT_TRUE(ours) << describe(ours);
  EXPECT_EQ(ours->output, server_->user() + "\n");

  // The message has to name the host and also pass on ssh's own reason.
  const auto bogus = runOne(ssh, "id -un", {"127.0.0.1", "no-such-user-vesk"});
  ASSERT_FALSE(bogus) << describe(bogus);
  EXPECT_NE(bogus.error().description.find("could not reach 127.0.0.1"), std::string::npos)
      << bogus.error().description;
  EXPECT_NE(bogus.error().description.find("Permission denied"), std::string::npos)
      << bogus.error().description;
}

TEST_F(OpenSSHRunnerTest, UnreachableHostFailsFast) {
  // A loopback port nobody listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname() tells which.
  // Once the socket is closed, a connection to that port is refused.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);

  auto& ssh = runner({.connectTimeout = 3s});
  const auto started = std::chrono::steady_clock::now();
  const auto result = runOne(ssh, "true", {"127.0.0.1", std::nullopt, ntohs(address.sin_port)});
  // A refused connection ends at once; reaching 3 s would mean that the connect timeout was waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(result) << describe(result);
  EXPECT_NE(result.error().description.find("could not reach 127.0.0.1"), std::string::npos)
      << result.error().description;
  EXPECT_NE(result.error().description.find("Connection refused"), std::string::npos)
      << result.error().description;
}

TEST_F(OpenSSHRunnerTest, ServerKilledMidCommand) {
  VESK_REQUIRE_SSHD(own);
  auto& ssh = runner({}, own.get());
  const auto marker = dir_ / "started";
  // Needs a thread of its own, as runOne() blocks this one until the command has ended.
  std::thread killer([&] {
    // The command has printed once the marker exists (the server is this machine).
    while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(10ms);
    own->kill();
  });
  const auto started = std::chrono::steady_clock::now();
  // The echo comes before the touch, so "start" has been written by the time the marker lets the
  // server be killed.
  const auto result = runOne(ssh, "echo start; touch '" + marker.string() + "'; sleep 30");
  killer.join();
  // Well below the 30 s of the sleep, so the lost connection is what ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(result) << describe(result);
  const auto& text = result.error().description;
  EXPECT_NE(text.find("lost the connection"), std::string::npos) << text;
  EXPECT_NE(text.find("Output so far:\nstart\n"), std::string::npos) << text;
}

TEST_F(OpenSSHRunnerTest, LongOutputKeepsHeadAndTail) {
  auto& ssh = runner({.headBytes = 1000, .tailBytes = 1000});
  const auto result = runOne(ssh, "seq 1 200000");
  ASSERT_TRUE(result) << describe(result);
  std::string all;
  for (int i = 1; i <= 200000; ++i) all += std::to_string(i) + "\n";
  // Gets the same text in one piece, so the result may not depend on how the output was cut up on
  // its way here.
  OutputCapture reference(1000, 1000);
  reference.append(all);
  EXPECT_EQ(result->output, reference.text());
  // Counts all that the command wrote, 1,288,895 bytes, and not the part that was kept.
  EXPECT_EQ(result->outputBytes, all.size());
  EXPECT_TRUE(result->output.starts_with("1\n2\n3\n"));
  EXPECT_TRUE(result->output.ends_with("199999\n200000\n"));
}

// Processes on the host (this machine) whose whole command line is `command`.
std::size_t onHost(const std::string& command) {
  // The whole command line has to match, so a shell with the command inside a longer line is not
  // counted. wc prints 0 when there is no match, where pgrep alone would print nothing for stoul
  // to read.
  const auto found = test::runShell("pgrep -x -f -- '" + command + "' | wc -l");
  return static_cast<std::size_t>(std::stoul(found.out));
}

// A stop ends within its own bounds (up to 3 s for the session line, 10 s for the stop on the
// host, then 1 s and the 2 s grace here) even on a loaded machine: this only tells an end from
// a hang.
constexpr auto kStopsWithin = 20s;

// A command of its own for each test, to look for on the host.
std::string sleeper(int id) {
  // For id 2 and process 1234 this is "sleep 32.1234": the process id in the fraction tells this
  // run from others on the machine. More than 30 s is also longer than `kStopsWithin`, so a sleep
  // that ends by itself is too late to pass for a stop.
  return "sleep 3" + std::to_string(id) + "." + std::to_string(::getpid());
}

TEST_F(OpenSSHRunnerTest, TimeLimitStopsTheCommandOnTheHost) {
  auto& ssh = runner({.timeLimit = 3s});
  // The shared connection up first, so that the limit goes to the command.
  runOne(ssh, "true");
  // Three processes get this command line below. One inherits the ignored SIGTERM from its
  // subshell, so a plain SIGTERM would leave it running.
  const std::string sleeping = sleeper(1);
  const auto started = std::chrono::steady_clock::now();
  // Its own children, one ignoring SIGTERM, are in its session too.
  const auto result =
      runOne(ssh, "echo begun; (trap '' TERM; " + sleeping + ") & " + sleeping + " & " + sleeping);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kStopsWithin);
  ASSERT_FALSE(result) << describe(result);
  // Compares the whole text: the limit in seconds and the output that came before the stop both
  // belong to it.
  EXPECT_EQ(result.error().description,
            "The command did not finish within its time limit of 3 s and was stopped. Output so "
            "far:\nbegun\n");
  EXPECT_EQ(onHost(sleeping), 0u) << "the command still runs on the host";
}

// An agent that hangs up while its command runs: stopped on the host too, also when the
// hang-up comes before the line naming the command's session has made its way here.
TEST_F(OpenSSHRunnerTest, AHangupStopsTheCommandOnTheHost) {
  const auto slowSsh = dir_ / "slow-ssh";
  // Passes its arguments on to ssh but holds the output back for a second, and with it the line
  // that names the session.
  test::writeFile(slowSsh, "#!/bin/sh\nssh \"$@\" | { sleep 1; exec cat; }\n");
  std::filesystem::permissions(slowSsh, std::filesystem::perms::owner_all);
  for (const std::string& program : {std::string("ssh"), slowSsh.string()}) {
    SCOPED_TRACE(program);
    hangUpWhileItRuns(runner({}, nullptr, program));
  }
}

void OpenSSHRunnerTest::hangUpWhileItRuns(OpenSSHRunner& ssh) {
  // Opens the shared connection, so that the next command does not have to wait for one.
  runOne(ssh, "true");
  const std::string sleeping = sleeper(2);
  const auto begun = dir_ / "begun";
  // A marker left by the round before would be taken for this command's.
  std::filesystem::remove(begun);
  auto hangup = std::make_shared<Hangup>();
  std::optional<Result> result;
  asio::co_spawn(io_, ssh.run({"127.0.0.1"}, "touch '" + begun.string() + "'; " + sleeping, hangup),
                 [&](std::exception_ptr, Result r) { result = std::move(r); });
  asio::steady_timer poll(io_);
  // Looks every 20 ms, on the same context as the command, and sets the timer again until it fires
  // the hang-up. After that no timer is left, so io_.run() can return.
  std::function<void(std::error_code)> watch = [&](std::error_code) {
    // The marker alone is not enough, since it is made just before the sleep begins.
    if (std::filesystem::exists(begun) && onHost(sleeping) == 1) return hangup->fire();
    poll.expires_after(20ms);
    poll.async_wait(watch);
  };
  // The first look is called by hand; the later ones come from the timer.
  watch({});
  io_.run();
  io_.restart();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().description.starts_with(
      "The agent hung up while the command ran, so it was stopped."))
      << result->error().description;
  // This text would mean that the command was given up here but might still run on the host.
  EXPECT_EQ(result->error().description.find("could not be stopped"), std::string::npos)
      << result->error().description;
  EXPECT_EQ(onHost(sleeping), 0u) << "the command still runs on the host";
}

TEST_F(OpenSSHRunnerTest, StopAllEndsRunningAndQueuedCommands) {
  auto& ssh = runner();
  const std::string sleeping = sleeper(3);
  std::vector<std::string> commands(10, "echo going; " + sleeping);  // 8 run, 2 wait
  asio::steady_timer soon(io_, 1500ms);
  // Fires inside runAll(), because the timer is on the same context as the commands.
  soon.async_wait([&](std::error_code) { ssh.stopAll(); });
  const auto started = std::chrono::steady_clock::now();
  const auto results = runAll(ssh, commands);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kStopsWithin);
  for (const auto& result : results) {
    ASSERT_FALSE(result) << describe(result);
    EXPECT_NE(result.error().description.find("vesk serve"), std::string::npos)
        << result.error().description;
  }
  // The stop is lasting: a command that comes later is turned away without being run.
  const auto later = runOne(ssh, "true");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().description, "vesk serve is stopping, so the command was not run.");
  EXPECT_EQ(onHost(sleeping), 0u) << "a command still runs on the host";
}

TEST_F(OpenSSHRunnerTest, SharesOnePrivateConnectionPerHost) {
  auto& ssh = runner();
  ASSERT_TRUE(runOne(ssh, "true"));
  struct stat info{};
  ASSERT_EQ(::stat(ssh.controlDir().c_str(), &info), 0);
  // The mask drops the file type and keeps the permissions: nobody but the owner may reach the
  // sockets inside.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  std::vector<std::filesystem::path> sockets;
  for (const auto& entry : std::filesystem::directory_iterator(ssh.controlDir())) {
    if (entry.is_socket()) sockets.push_back(entry.path());
  }
  ASSERT_EQ(sockets.size(), 1u);
  // The remote side sees a second command come over the same connection.
  const auto first = runOne(ssh, "echo $SSH_CONNECTION");
  // The variable holds the client's address and port, and a second connection would come from
  // another port.
  const auto second = runOne(ssh, "echo $SSH_CONNECTION");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->output, second->output);
}

TEST_F(OpenSSHRunnerTest, ManyCommandsToOneHost) {
  auto& ssh = runner();
  std::vector<std::string> commands;
  for (int i = 0; i < 50; ++i) commands.push_back("echo " + std::to_string(i));
  std::size_t most = 0;
  asio::steady_timer sample(io_);
  bool done = false;
  // Counts the child processes every 5 ms while the commands run. It has to stop once `done` is
  // set, or its timer would keep io_.run() from returning.
  std::function<void(std::error_code)> count = [&](std::error_code) {
    most = std::max(most, childProcesses());
    if (done) return;
    sample.expires_after(5ms);
    sample.async_wait(count);
  };
  count({});
  std::vector<Result> results(commands.size());
  std::size_t left = commands.size();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    asio::co_spawn(io_, ssh.run({"127.0.0.1"}, commands[i]),
                   [&, i](std::exception_ptr, Result result) {
                     results[i] = std::move(result);
                     // A plain counter is enough, since these callbacks all run inside io_.run()
                     // on this thread.
                     if (--left == 0) done = true;
                   });
  }
  io_.run();
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << describe(results[i]);
    // No ssh complaint about a shared connection (the remote shell's start-up files may add
    // their own lines, which are not ours to judge).
    EXPECT_TRUE(results[i]->output.ends_with(std::to_string(i) + "\n")) << results[i]->output;
    EXPECT_EQ(results[i]->output.find("ControlSocket"), std::string::npos) << results[i]->output;
  }
  EXPECT_LE(most, OpenSSHRunner::kCommandsPerHost);
  // At least two at once shows that the commands really ran side by side, without which the upper
  // bound would prove nothing.
  EXPECT_GE(most, 2u);
}

TEST_F(OpenSSHRunnerTest, RefusesWhatSshCannotBeGivenSafely) {
  auto& ssh = runner({}, server_);
  // The lengths 7 and 6 keep the zero byte inside the strings; without them the text would end
  // there. The ports 0 and 65536 lie just outside the valid range.
  static const struct {
    RemoteTarget target;
    std::string command;
  } rows[] = {
      {{"127.0.0.1"}, ""},
      {{"127.0.0.1"}, std::string("ls\0 -la", 7)},
      {{""}, "true"},
      {{"127.0.0.1", std::string("root\0x", 6)}, "true"},
      {{"127.0.0.1", std::nullopt, 0}, "true"},
      {{"127.0.0.1", std::nullopt, 65536}, "true"},
  };
  for (const auto& row : rows) {
    const auto result = runOne(ssh, row.command, row.target);
    EXPECT_FALSE(result) << testing::PrintToString(row.command) << " " << describe(result);
  }
  // An address that looks like an option is still only an address.
  const auto option = runOne(ssh, "true", {"-oProxyCommand=touch " + (dir_ / "ran").string()});
  EXPECT_FALSE(option);
  // The file would exist if ssh had read the address as an option and run the command in it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
}

TEST_F(OpenSSHRunnerTest, ControlDirFallsBackToAShortPlainOne) {
  // A socket address on Linux has room for 108 bytes of path, and this folder name alone takes up
  // 80.
  const auto deep = dir_ / std::string(80, 'd');
  runner_.emplace(deep, server_->sshConfig());
  // The user id in the name gives each user a folder of their own.
  EXPECT_EQ(runner_->controlDir(), "/tmp/vesk-" + std::to_string(::geteuid()));
  const auto result = runOne(*runner_, "echo via short");
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->output, "via short\n");

  // ssh would split or expand these.
  for (const char* odd : {"a b", "100%", "\"q\""}) {
    // These runners are just asked for their folder and run nothing, so they need no
    // configuration.
    OpenSSHRunner other(dir_ / odd, std::nullopt);
    EXPECT_EQ(other.controlDir(), runner_->controlDir()) << odd;
  }

  OpenSSHRunner missing(dir_ / "ssh2", std::nullopt, {}, (dir_ / "no-ssh").string());
  // A program that cannot be started has to come back as an error result; an exception would leave
  // runAll().
  const auto failed = runOne(missing, "true");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().description.find("cannot start"), std::string::npos)
      << failed.error().description;
}

}  // namespace
}  // namespace vesk::app
