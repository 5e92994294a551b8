#include "serve/AuditLog.hpp"
#include "support/Support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vesk::app {

void PrintTo(const AuditEntry& entry, std::ostream* out) { *out << encodeAuditEntry(entry).dump(); }

namespace {

using test::readFile;
using test::TempDir;

AuditEntry fullEntry() {
  AuditEntry entry;
  entry.time =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'797'411'217'123'456'789));
  entry.peerPid = 4242;
  entry.peerUid = 1000;
  entry.clientPID = 77;
  entry.method = "run";
  entry.host = "web-1";
  entry.user = "deploy";
  entry.command = "printf '\\033[31mred\\n' | tee \"x\"";
  entry.risk = "mutating";
  entry.decision = "ask";
  entry.approval = "once";
  entry.outcome = "ran";
  entry.exitStatus = 3;
  entry.durationSeconds = 0.123456789;
  entry.outputBytes = 1ull << 40;
  return entry;
}

AuditEntry minimalEntry() {
  AuditEntry entry;
  entry.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'411'217));
  entry.peerPid = 1;
  entry.peerUid = 0;
  entry.decision = "refused";
  entry.approval = "refused";
  entry.reason = "wrong token";
  return entry;
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(AuditLog, RoundTripsThroughARealJSONParser) {
  TempDir dir;
  const auto file = dir / "state" / "vesk" / "audit.jsonl";
  auto log = AuditLog::open(file);
  ASSERT_TRUE(log) << log.error();
  ASSERT_TRUE(log->append(fullEntry()));
  ASSERT_TRUE(log->append(minimalEntry()));

  // Python's json module reads every line; absent members are absent, not null.
  const auto python = test::runProcess(
      {"python3", "-c",
       "import json, sys\n"
       "lines = open(sys.argv[1], encoding='utf-8').read().split('\\n')\n"
       "assert lines[-1] == '' and len(lines) == 3\n"
       "a, b = (json.loads(l) for l in lines[:2])\n"
       "assert a['time'] == '2026-12-16T08:53:37.123456789Z', a['time']\n"
       "assert a['command'] == \"printf '\\\\033[31mred\\\\n' | tee \\\"x\\\"\", a['command']\n"
       "assert a['outputBytes'] == 2**40 and a['exitStatus'] == 3 and a['clientPID'] == 77\n"
       "assert sorted(b) == ['approval', 'decision', 'durationSeconds', 'outputBytes', "
       "'peerPid', 'peerUid', 'reason', 'time'], sorted(b)\n"
       "print('ok')\n",
       file.string()});
  EXPECT_EQ(python.out, "ok\n") << python.err;

  std::istringstream lines(readFile(file));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(decodeAuditLine(line), fullEntry());
  std::getline(lines, line);
  EXPECT_EQ(decodeAuditLine(line), minimalEntry());
}

TEST(AuditLog, DecodingRefusesWrongTypesAndNeverThrows) {
  static const char* const rows[] = {
      "",
      "[]",
      "{\"peerPid\":1,\"peerUid\":1,\"durationSeconds\":0,\"outputBytes\":0}",
      "{\"time\":\"yesterday\",\"peerPid\":1,\"peerUid\":1,\"durationSeconds\":0,\"outputBytes\":"
      "0}",
      "{\"time\":\"2026-12-16T08:53:37Z\",\"peerPid\":\"1\",\"peerUid\":1,\"durationSeconds\":0,"
      "\"outputBytes\":0}",
      "{\"time\":\"2026-12-16T08:53:37Z\",\"peerPid\":1,\"peerUid\":1,\"durationSeconds\":0,"
      "\"outputBytes\":-1}",
      "{\"time\":\"2026-12-16T08:53:37Z\",\"peerPid\":1,\"peerUid\":1,\"durationSeconds\":0,"
      "\"outputBytes\":0,\"clientPID\":4294967296}",
      "{\"time\":\"2026-12-16T08:53:37Z\",\"peerPid\":1,\"peerUid\":1,\"durationSeconds\":0,"
      "\"outputBytes\":0,\"command\":7}",
      "{\"time\":\"2026-12-16T08:53:37Z\",\"peerPid\":1,",
  };
  for (const char* row : rows) {
    EXPECT_FALSE(decodeAuditLine(row)) << row;
  }
  EXPECT_TRUE(decodeAuditLine(
      "{\"time\":\"2026-12-16T08:53:37Z\",\"peerPid\":1,\"peerUid\":1,\"durationSeconds\":0,"
      "\"outputBytes\":0,\"command\":null,\"later\":true}\n"));
}

TEST(AuditLog, FileAndDirectoryArePrivate) {
  TempDir dir;
  const auto file = dir / "state" / "audit.jsonl";
  ASSERT_TRUE(AuditLog::open(file));
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);

  // Loosened by hand: tightened again on open.
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(AuditLog::open(file));
  EXPECT_EQ(modeOf(file), 0600u);

  // A symbolic link in its place is refused, not followed.
  const auto elsewhere = dir / "elsewhere";
  test::writeFile(elsewhere, "");
  const auto link = dir / "state" / "linked.jsonl";
  std::filesystem::create_symlink(elsewhere, link);
  const auto linked = AuditLog::open(link);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find(link.string()), std::string::npos) << linked.error();
}

TEST(AuditLog, ConcurrentWritersLeaveWholeLines) {
  TempDir dir;
  const auto file = dir / "audit.jsonl";
  constexpr int kProcesses = 3, kThreads = 4, kEach = 100;
  AuditEntry big = fullEntry();
  big.command = std::string(10'000, 'c');  // longer than a page, to tempt interleaving

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto log = AuditLog::open(file);
      bool ok = log.has_value();
      for (int i = 0; ok && i < kEach; ++i) ok = log->append(big).has_value();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  auto log = AuditLog::open(file);
  ASSERT_TRUE(log);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(log->append(big));
    });
  }
  for (auto& thread : threads) thread.join();
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::istringstream lines(readFile(file));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(decodeAuditLine(line), big) << "line " << count;
    ++count;
  }
  EXPECT_EQ(count, (kProcesses + kThreads) * kEach);
}

TEST(AuditLog, LogShowsTheLastEntriesAsATable) {
  TempDir dir;
  const auto file = dir / "audit.jsonl";
  {
    auto log = AuditLog::open(file);
    ASSERT_TRUE(log);
    for (int i = 0; i < 4; ++i) {
      AuditEntry entry = fullEntry();
      entry.command = "echo " + std::to_string(i);
      entry.time += std::chrono::seconds(i);
      ASSERT_TRUE(log->append(entry));
    }
  }
  // A torn or foreign line is skipped, and said so.
  test::writeFile(file, readFile(file) + "{\"time\": \"2026\n");
  auto log = AuditLog::open(file);
  ASSERT_TRUE(log);
  AuditEntry hidden = fullEntry();
  hidden.host = "web\x1b]0;owned\x07";
  hidden.command = "ls\rrm -rf / \xE2\x80\xAE";
  hidden.time += std::chrono::seconds(10);
  ASSERT_TRUE(log->append(hidden));
  ASSERT_TRUE(log->append(minimalEntry()));

  std::ostringstream out, err;
  EXPECT_EQ(logCommand(file, 3, false, out, err), 0);
  EXPECT_EQ(err.str(), "vesk: skipped 1 malformed line in " + file.string() + "\n");
  const std::string expected =
      "TIME (UTC)           HOST               USER    RISK      DECISION  OUTCOME  EXIT  SECONDS  "
      "COMMAND\n"
      "2026-12-16 08:53:40  web-1              deploy  mutating  ask/once  ran      3     0.12     "
      "echo 3\n"
      "2026-12-16 08:53:47  web\\e]0;owned\\x07  deploy  mutating  ask/once  ran      3     0.12   "
      "  "
      "ls\\rrm -rf / <U+202E>\n"
      "2026-12-16 08:53:37  -                  -       -         refused   -        -     0.00     "
      "(wrong token)\n";
  EXPECT_EQ(out.str(), expected);

  std::ostringstream raw, rawErr;
  EXPECT_EQ(logCommand(file, 2, true, raw, rawErr), 0);
  std::string all = readFile(file);
  all.pop_back();
  const std::string lastTwo = all.substr(all.rfind('\n', all.rfind('\n') - 1) + 1) + "\n";
  EXPECT_EQ(raw.str(), lastTwo);
}

TEST(AuditLog, LogReadsALongFileFromTheEnd) {
  TempDir dir;
  const auto file = dir / "audit.jsonl";
  auto log = AuditLog::open(file);
  ASSERT_TRUE(log);
  std::string expected;
  for (int i = 0; i < 3000; ++i) {  // about 1 MB: many read blocks, lines across their edges
    AuditEntry entry = minimalEntry();
    entry.reason = std::string(static_cast<std::size_t>(i % 700), 'r') + std::to_string(i);
    ASSERT_TRUE(log->append(entry));
    if (i >= 3000 - 2500) expected += encodeAuditEntry(entry).dump() + "\n";
  }
  std::ostringstream out, err;
  EXPECT_EQ(logCommand(file, 2500, true, out, err), 0);
  EXPECT_EQ(out.str(), expected);
  EXPECT_EQ(err.str(), "");
}

TEST(AuditLog, LogWithoutEntries) {
  TempDir dir;
  std::ostringstream out, err;
  EXPECT_EQ(logCommand(dir / "missing.jsonl", 20, false, out, err), 0);
  EXPECT_NE(out.str().find("No audit entry yet"), std::string::npos) << out.str();
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace vesk::app
