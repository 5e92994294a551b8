/*
 * Appends entries through AuditLog and reads the file back with decodeAuditLine, to show that
 * records survive what tends to break them: several writers at once, a torn last line, a write
 * that stops halfway. fullEntry and minimalEntry supply the records, and decoded lines are
 * compared with them as whole values. Where the file was shared or damaged, verifyLogCommand must
 * also return 0, because the lines form a chain that has to stay unbroken through the repair.
 */
#include "serve/AuditLog.hpp"
#include "serve/LogCommand.hpp"
#include "support/Support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vesk::app {

// GoogleTest finds PrintTo through the namespace of its argument, and that lookup does not enter
// the unnamed namespace below, so this has to stay outside it.
void PrintTo(const AuditEntry& entry, std::ostream* out) { *out << encodeAuditEntry(entry).dump(); }

namespace {

using test::readFile;
using test::TempDir;

// Values that are easily damaged on the way through JSON: a time down to the nanosecond, a command
// with quotes and a backslash, and a byte count of 2^40, which does not fit in 32 bits. The
// members reason and count stay unset here; minimalEntry covers them.
AuditEntry fullEntry() {
  AuditEntry entry;
  entry.time =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'797'411'217'123'456'789));
  entry.peerPid = 4242;
  entry.peerUid = 1000;
  entry.clientPID = 77;
  entry.requestId = "5f0c7a1e-12";
  entry.stage = "end";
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

// A refusal with no method, host or command. Its duration and byte count are not set either, yet
// they are still written, as the member list in the Python check shows.
AuditEntry minimalEntry() {
  AuditEntry entry;
  entry.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'411'217));
  entry.peerPid = 1;
  entry.peerUid = 0;
  entry.decision = "refused";
  entry.approval = "refused";
  entry.reason = "a request with a wrong token";
  entry.count = 3;
  return entry;
}

// Uses lstat so that a symbolic link would be reported itself, not its target. The mask drops the
// file type but keeps the set-id and sticky bits, so an unexpected one of those fails the
// comparison too.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(AuditLog, RoundTripsThroughARealJSONParser) {
  TempDir dir;
  const auto file = dir / "state" / "vesk" / "audit.jsonl";
  // Neither folder exists yet, so open has to create both.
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
       "assert sorted(b) == ['approval', 'count', 'decision', 'durationSeconds', 'outputBytes', "
       "'peerPid', 'peerUid', 'prev', 'reason', 'time'], sorted(b)\n"
       "print('ok')\n",
       file.string()});
  EXPECT_EQ(python.out, "ok\n") << python.err;

  std::istringstream lines(readFile(file));
  std::string line;
  std::getline(lines, line);
  // The decoded entry equals one that was never in a file, so the chain's prev member plays no
  // part in the comparison.
  EXPECT_EQ(decodeAuditLine(line), fullEntry());
  std::getline(lines, line);
  EXPECT_EQ(decodeAuditLine(line), minimalEntry());
}

TEST(AuditLog, DecodingRefusesWrongTypesAndNeverThrows) {
  // The rows are an empty line, a wrong top-level type, a missing time, then one bad value each,
  // and last a record cut short. 4294967296 is 2^32, one more than a 32-bit process id can hold;
  // it must be refused, not wrapped to 0.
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
  // A null optional member counts as absent, and an unknown one is passed over, so lines with
  // members added later can still be read. The closing line feed is accepted as well.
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
  // An ordinary empty file as the target leaves the link as the only reason to refuse.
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
    // The children are forked before any thread starts: fork copies only the calling thread, and a
    // lock held by another would stay locked in the child.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own log, so the processes have only the file in common. A failed
      // expectation in a child would not reach the parent, so the exit status carries the result;
      // _exit also keeps the child from running the TempDir destructor and the remaining tests.
      auto log = AuditLog::open(file);
      bool ok = log.has_value();
      for (int i = 0; ok && i < kEach; ++i) ok = log->append(big).has_value();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Here one log object is shared by all four threads, so append is also tested against calls that
  // overlap within a process.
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
  // (3 + 4) * 100 = 700 lines: none may be lost, even if all those present are whole.
  EXPECT_EQ(count, (kProcesses + kThreads) * kEach);
  // One chain through every writer's lines.
  std::ostringstream out, err;
  EXPECT_EQ(verifyLogCommand(file, out, err), 0) << err.str();
}

std::string withoutLastByte(const std::string& text) { return text.substr(0, text.size() - 1); }

// A line cut short (a crash, a disk that filled) must not swallow the next good one.
TEST(AuditLog, ATornLastLineIsRepairedBeforeTheNextOne) {
  TempDir dir;
  const auto file = dir / "audit.jsonl";
  struct Row {
    const char* name;
    std::string fragment;  // what the file ends with: "" for a whole record without its line feed
    bool kept;
  };
  const Row rows[] = {
      {"the start of a record", "{\"time\":\"2026-12-16T08:5", false},
      {"one byte", "{", false},
      {"a whole record that lost only its line feed", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(file);
    {
      // The inner block closes the log before the file is damaged, so the next open meets the torn
      // line as a new process would.
      auto log = AuditLog::open(file);
      ASSERT_TRUE(log);
      ASSERT_TRUE(log->append(fullEntry()));
      ASSERT_TRUE(log->append(minimalEntry()));
    }
    const std::string before = readFile(file);
    if (row.fragment.empty()) {
      test::writeFile(file, withoutLastByte(before));
    } else {
      test::writeFile(file, before + row.fragment);
    }
    auto log = AuditLog::open(file);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(fullEntry()));
    const std::string after = readFile(file);
    // The two good records must stay byte for byte. A fragment has to be gone, and a record that
    // lost its line feed has to get it back.
    ASSERT_TRUE(after.starts_with(before)) << after;
    std::istringstream lines(after);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      EXPECT_TRUE(decodeAuditLine(line)) << line;
      ++count;
    }
    // Two earlier records and the new one, in each row: a fragment adds no line, and the whole
    // record is not dropped.
    EXPECT_EQ(count, 3);
    std::ostringstream out, err;
    EXPECT_EQ(verifyLogCommand(file, out, err), 0) << err.str();
  }
}

// A disk that takes only part of a line (here a file size limit, as a full disk would): the
// write fails, and nothing of it is left for the next line to join.
TEST(AuditLog, AFullDiskLeavesNoPartOfALine) {
  TempDir dir;
  const auto file = dir / "audit.jsonl";
  {
    auto log = AuditLog::open(file);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(minimalEntry()));
  }
  const std::string before = readFile(file);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The size limit holds for the whole process, so it is set in a child. SIGXFSZ would end that
  // child by default; once ignored, the write fails with an error that append can report.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto log = AuditLog::open(file);
    if (!log) ::_exit(2);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Leaves room for 40 bytes, far less than the full entry, so a write can begin but not finish.
    // Only the soft limit is lowered, because without privileges a lowered hard limit could not be
    // raised again afterwards.
    const rlimit tight{static_cast<rlim_t>(before.size() + 40), limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &tight);
    if (log->append(fullEntry())) ::_exit(3);  // it cannot fit
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(log->append(minimalEntry()) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: no open, 3: a line that did not fit, 4: no recovery";
  const std::string after = readFile(file);
  ASSERT_TRUE(after.starts_with(before));
  // Everything after the first record must decode as one entry; leftover bytes of the failed line
  // would stand in front of it and make that fail.
  std::string second = after.substr(before.size());
  ASSERT_TRUE(second.ends_with("\n"));
  second.pop_back();
  EXPECT_EQ(decodeAuditLine(second), minimalEntry()) << second;
  std::ostringstream out, err;
  EXPECT_EQ(verifyLogCommand(file, out, err), 0) << err.str();
}

}  // namespace
}  // namespace vesk::app
