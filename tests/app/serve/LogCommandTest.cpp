/*
 * Writes audit logs into temporary folders and checks what logCommand prints from them, as a table
 * or as raw lines, and what verifyLogCommand reports about their chain of hashes. The tests build
 * entries from fullEntry() and minimalEntry(), change the fields they care about and append them
 * through AuditLog; some then damage the file by hand. Both commands return an exit status and
 * keep output and complaints in separate streams, which are checked apart. The expected tables are
 * written out to the space, so a change of column widths shows here.
 */
#include "serve/AuditLog.hpp"
#include "serve/LogCommand.hpp"
#include "support/Support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace vesk::app {
namespace {

using test::readFile;
using test::TempDir;

// A record as logs before the two stages held them: the whole request in one line.
AuditEntry fullEntry() {
  AuditEntry entry;
  // The whole seconds are 2026-12-16 08:53:37 UTC; the table leaves out the fraction.
  entry.time =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'797'411'217'123'456'789));
  entry.peerPid = 4242;
  entry.peerUid = 1000;
  entry.clientPID = 77;
  entry.method = "run";
  entry.host = "web-1";
  entry.user = "deploy";
  // Quotes and backslashes in the command have to survive being stored as JSON.
  entry.command = "printf '\\033[31mred\\n' | tee \"x\"";
  entry.risk = "mutating";
  entry.decision = "ask";
  entry.approval = "once";
  entry.outcome = "ran";
  entry.exitStatus = 3;
  // More digits than the table shows: it prints 0.12.
  entry.durationSeconds = 0.123456789;
  // 2 to the power of 40, more than 32 bits can hold.
  entry.outputBytes = 1ull << 40;
  return entry;
}

// A request refused for its token: with no host, user, risk or outcome set, the table shows "-" in
// those columns and the reason in brackets in place of a command.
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

TEST(LogCommand, ShowsTheLastEntriesAsATable) {
  TempDir dir;
  const auto file = dir / "audit.jsonl";
  {
    // The log is closed at the end of this block, before the file is rewritten by hand.
    auto log = AuditLog::open(file);
    ASSERT_TRUE(log);
    for (int i = 0; i < 4; ++i) {
      AuditEntry entry = fullEntry();
      // A command and a second of its own for each entry, so the rows can be told apart.
      entry.command = "echo " + std::to_string(i);
      entry.time += std::chrono::seconds(i);
      ASSERT_TRUE(log->append(entry));
    }
  }
  // A torn or foreign line is skipped, and said so.
  test::writeFile(file, readFile(file) + "{\"time\": \"2026\n");
  // Opening and appending have to work behind a malformed line as well.
  auto log = AuditLog::open(file);
  ASSERT_TRUE(log);
  AuditEntry hidden = fullEntry();
  // Raw, these would retitle a terminal, write over the start of the row and reverse the text
  // after them. The table has to spell them out as visible characters.
  hidden.host = "web\x1b]0;owned\x07";
  hidden.command = "ls\rrm -rf / \xE2\x80\xAE";
  hidden.time += std::chrono::seconds(10);
  ASSERT_TRUE(log->append(hidden));
  ASSERT_TRUE(log->append(minimalEntry()));

  std::ostringstream out, err;
  // Asks for three rows out of six good entries. The malformed line lies before the last two, so
  // it is read on the way back and reported, but does not use up one of the three.
  EXPECT_EQ(logCommand(file, 3, false, out, err), 0);
  EXPECT_EQ(err.str(), "vesk: skipped 1 malformed line in " + file.string() + "\n");
  // HOST is as wide as the longest host shown, 17 characters once its control characters are
  // spelled out. Rows keep the order of the file and not of their times: 08:53:37 comes last.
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
  // With the final newline gone, the inner search finds the newline before the last line and the
  // outer one the newline before the line above it; the text after that is the last two lines.
  const std::string lastTwo = all.substr(all.rfind('\n', all.rfind('\n') - 1) + 1) + "\n";
  EXPECT_EQ(raw.str(), lastTwo);
}

TEST(LogCommand, ReadsALongFileFromTheEnd) {
  TempDir dir;
  const auto file = dir / "audit.jsonl";
  auto log = AuditLog::open(file);
  ASSERT_TRUE(log);
  for (int i = 0; i < 3000; ++i) {  // about 1 MB: many read blocks, lines across their edges
    AuditEntry entry = minimalEntry();
    // Lengths that run from 0 to 699 move the line ends to ever different offsets, and the number
    // makes each line unlike the others.
    entry.reason = std::string(static_cast<std::size_t>(i % 700), 'r') + std::to_string(i);
    ASSERT_TRUE(log->append(entry));
  }
  // The last 2500 lines as stored.
  const std::string all = readFile(file);
  std::size_t from = all.size() - 1;
  for (int lines = 0; lines < 2500; ++lines) from = all.rfind('\n', from - 1);
  const std::string expected = all.substr(from + 1);
  std::ostringstream out, err;
  EXPECT_EQ(logCommand(file, 2500, true, out, err), 0);
  // A plain comparison, because EXPECT_EQ would print both long texts when they differ.
  EXPECT_TRUE(out.str() == expected) << "the last lines differ from the file's";
  EXPECT_EQ(err.str(), "");
}

TEST(LogCommand, WithoutEntries) {
  TempDir dir;
  std::ostringstream out, err;
  // A log that does not exist yet is no error: the status is 0 and the note goes to the normal
  // output.
  EXPECT_EQ(logCommand(dir / "missing.jsonl", 20, false, out, err), 0);
  EXPECT_NE(out.str().find("No audit entry yet"), std::string::npos) << out.str();
  EXPECT_EQ(err.str(), "");
}

// A command's two lines, start and end, read back as one request; one whose end is missing
// says so; lines of other requests may come between them.
TEST(LogCommand, TheTwoLinesOfARequestAreOneRow) {
  TempDir dir;
  const auto file = dir / "audit.jsonl";
  auto log = AuditLog::open(file);
  ASSERT_TRUE(log);
  // at(0) is 08:53:20 UTC, so the expected rows can be read off the offsets.
  const auto at = [](int second) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'797'411'200 + second));
  };
  AuditEntry first = fullEntry();
  first.time = at(0);
  first.requestId = "a-1";
  first.stage = "start";
  // A start line is written before the command has ended, so it has no outcome or exit status.
  first.outcome.reset();
  first.exitStatus.reset();
  first.durationSeconds = 0;
  first.outputBytes = 0;
  first.command = "sleep 5";
  // A copy of the start line with another id; its end is never written.
  AuditEntry second = first;
  second.time = at(1);
  second.requestId = "a-2";
  second.command = "sleep 9";
  // Has no host, user or command: the row has to take these from the start line with the same
  // `requestId`.
  AuditEntry firstEnd;
  firstEnd.time = at(6);
  firstEnd.requestId = "a-1";
  firstEnd.stage = "end";
  firstEnd.peerPid = 4242;
  firstEnd.outcome = "ran";
  firstEnd.exitStatus = 0;
  firstEnd.durationSeconds = 5.5;
  AuditEntry refused = minimalEntry();
  refused.time = at(2);
  // The end of "a-1" comes three lines after its start, behind another command and a refusal.
  for (const auto& entry : {first, second, refused, firstEnd}) ASSERT_TRUE(log->append(entry));

  std::ostringstream out, err;
  EXPECT_EQ(logCommand(file, 10, false, out, err), 0);
  EXPECT_EQ(err.str(), "");
  // The first row has the time of its start line, 08:53:20 and not 08:53:26, and the outcome, exit
  // status and 5.50 seconds of its end line.
  EXPECT_EQ(out.str(),
            "TIME (UTC)           HOST   USER    RISK      DECISION  OUTCOME  EXIT  SECONDS  "
            "COMMAND\n"
            "2026-12-16 08:53:20  web-1  deploy  mutating  ask/once  ran      0     5.50     "
            "sleep 5\n"
            "2026-12-16 08:53:21  web-1  deploy  mutating  ask/once  -        -     -        "
            "sleep 9  (no outcome recorded)\n"
            "2026-12-16 08:53:22  -      -       -         refused   -        -     0.00     "
            "(wrong token)\n");
  std::ostringstream lastTwo, none;
  // The limit counts requests, placed by their start. The end of "sleep 5" is the last line of the
  // file, yet that request is still the oldest of the three.
  EXPECT_EQ(logCommand(file, 2, false, lastTwo, none), 0);
  EXPECT_EQ(lastTwo.str().find("sleep 5"), std::string::npos) << lastTwo.str();
}

// Each line carries the hash of the one before; an edit, a removal or an insertion anywhere
// but after the last line is found, and the first line that does not follow is named.
TEST(LogCommand, VerifyNamesTheFirstLineThatDoesNotFollow) {
  TempDir dir;
  const auto file = dir / "audit.jsonl";
  {
    auto log = AuditLog::open(file);
    ASSERT_TRUE(log);
    for (int i = 0; i < 5; ++i) {
      AuditEntry entry = fullEntry();
      entry.command = "echo " + std::to_string(i);
      ASSERT_TRUE(log->append(entry));
    }
  }
  std::vector<std::string> lines;
  {
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const auto join = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += part + "\n";
    return text;
  };
  // Works on a copy, as `without` does, so that each row starts from the undamaged lines.
  const auto replaced = [&](std::size_t at, std::string line) {
    auto copy = lines;
    copy[at] = std::move(line);
    return copy;
  };
  const auto without = [&](std::size_t at) {
    auto copy = lines;
    copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(at));
    return copy;
  };
  auto edited = lines[2];
  // Same length and still valid JSON, so nothing but the hash can give the change away.
  edited.replace(edited.find("echo 2"), 6, "echo 7");
  auto unhashed = nlohmann::json::parse(lines[3]);
  unhashed.erase("prev");
  auto swapped = lines;
  std::swap(swapped[1], swapped[2]);
  auto inserted = lines;
  inserted.insert(inserted.begin() + 2, lines[1]);
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    std::string error;  // empty: the chain holds
  };
  const std::string name = file.string();
  const Row rows[] = {
      {"as written", lines, ""},
      {"a command changed", replaced(2, edited), name + ":4: does not follow line 3"},
      {"a line removed", without(2), name + ":3: does not follow line 2"},
      {"the first line removed", without(0), name + ":1: is not where the log began"},
      {"two lines swapped", swapped, name + ":2: does not follow line 1"},
      {"a line repeated", inserted, name + ":3: does not follow line 2"},
      {"a hash taken out", replaced(3, unhashed.dump()), name + ":4: carries no hash"},
      {"the last lines removed (not found: nothing comes after them)", {lines[0], lines[1]}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::writeFile(file, join(row.lines));
    std::ostringstream out, err;
    const int status = verifyLogCommand(file, out, err);
    if (row.error.empty()) {
      EXPECT_EQ(status, 0) << err.str();
      EXPECT_NE(out.str().find("each follows the one before it"), std::string::npos) << out.str();
    } else {
      EXPECT_EQ(status, 1);
      // Compares just the start of the message; what follows it is free to change.
      EXPECT_EQ(err.str().rfind("vesk: " + row.error, 0), 0u) << err.str();
    }
  }
}

// Logs from before the chain still read, and the chain they grow is checked from where it
// starts.
TEST(LogCommand, OlderLogsStillReadAndTheChainStartsAfterThem) {
  TempDir dir;
  const auto file = dir / "audit.jsonl";
  // Encoded directly and not appended through AuditLog, so these two lines carry no hash.
  const std::string old =
      encodeAuditEntry(fullEntry()).dump() + "\n" + encodeAuditEntry(minimalEntry()).dump() + "\n";
  test::writeFile(file, old);
  {
    auto log = AuditLog::open(file);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(minimalEntry()));
  }
  std::ostringstream out, err;
  EXPECT_EQ(verifyLogCommand(file, out, err), 0) << err.str();
  // The third line, appended through AuditLog, begins the chain; the two older ones are counted
  // but do not make the check fail.
  EXPECT_EQ(out.str(), file.string() +
                           ": 3 lines checked, each follows the one before it (the first 2 "
                           "predate the chain of hashes and cannot be checked).\n");
  std::ostringstream table, tableErr;
  EXPECT_EQ(logCommand(file, 10, false, table, tableErr), 0);
  EXPECT_EQ(tableErr.str(), "");
  EXPECT_NE(table.str().find("ask/once  ran      3     0.12     printf"), std::string::npos)
      << table.str();
}

}  // namespace
}  // namespace vesk::app
