/*
 * Checks which approval files ApprovalStore agrees to load and whom a loaded or newly given
 * approval covers. Each test writes a file of JSON lines, loads a store from it and asks approved
 * with a host, the requested user, the host's saved user and a command. A second store on the same
 * file shows what was really written to disk.
 */
#include "serve/ApprovalStore.hpp"
#include "support/Support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vesk::app {
namespace {

using test::TempDir;
using test::writeFile;

// Only the person's own approvals count: the file gets the hosts file's checks, and a link in
// its place is refused (vesk writes it itself).
TEST(ApprovalStore, AFileSomeoneElseCouldHavePutThereIsRefused) {
  TempDir dir;
  const auto config = dir / "config";
  std::filesystem::create_directories(config);
  ::chmod(config.c_str(), 0700);
  const auto file = config / "approvals.jsonl";
  const std::string line = R"({"host":"web","user":"deploy","command":"ls"})"
                           "\n";
  struct Row {
    const char* name;
    // Runs after the loop has set up a private file in a private folder, so a row changes only
    // what it is about.
    std::function<void()> arrange;
    const char* why;  // part of the reason; empty: loads
  };
  const auto elsewhere = dir / "elsewhere.jsonl";
  // A missing file loads like a private one: having no approvals yet is not an error.
  const Row rows[] = {
      {"private", [&] { ::chmod(file.c_str(), 0600); }, ""},
      {"missing", [&] { std::filesystem::remove(file); }, ""},
      {"writable by its group", [&] { ::chmod(file.c_str(), 0620); }, "writable by its group"},
      {"writable by others", [&] { ::chmod(file.c_str(), 0602); }, "writable by other users"},
      {"a symbolic link",
       [&] {
         // The link's target is itself a private file with a valid line, so only the link can be
         // the cause of the refusal.
         writeFile(elsewhere, line);
         ::chmod(elsewhere.c_str(), 0600);
         std::filesystem::remove(file);
         std::filesystem::create_symlink(elsewhere, file);
       },
       "symbolic link"},
      {"in a folder others can write",
       [&] {
         ::chmod(file.c_str(), 0600);
         ::chmod(config.c_str(), 0777);
       },
       "its directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::chmod(config.c_str(), 0700);
    // Removing first matters after the link row: writing to the path would otherwise follow the
    // link and change the target instead.
    std::filesystem::remove(file);
    writeFile(file, line);
    ::chmod(file.c_str(), 0600);
    row.arrange();
    ApprovalStore store(file);
    const auto loaded = store.load();
    if (std::string_view(row.why).empty()) {
      EXPECT_TRUE(loaded) << loaded.error();
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_NE(loaded.error().find(row.why), std::string::npos) << loaded.error();
      // The file does hold this very approval, so a refused load must leave none of its lines in
      // force.
      EXPECT_FALSE(store.approved("web", "deploy", "", "ls"));
    }
  }
}

// An approval is for one host, one user and one command; one stored before approvals named a
// user holds for the host's saved user only.
TEST(ApprovalStore, ApprovalsAreForTheUserTheyWereGivenFor) {
  TempDir dir;
  const auto file = dir / "approvals.jsonl";
  // The first line has no user member at all; the second has an empty one. Both depend on the
  // saved user passed as the third argument.
  writeFile(file, R"({"host":"web","command":"uptime"})"
                  "\n"
                  R"({"host":"db","user":"","command":"df -h"})"
                  "\n");
  ::chmod(file.c_str(), 0600);
  ApprovalStore store(file);
  ASSERT_TRUE(store.load());
  // Older line: the saved user (here deploy) only.
  EXPECT_TRUE(store.approved("web", "deploy", "deploy", "uptime"));
  // Blanks and line feeds around the command do not count when it is compared.
  EXPECT_TRUE(store.approved("web", "deploy", "deploy", "  uptime\n"));
  EXPECT_FALSE(store.approved("web", "root", "deploy", "uptime"));
  EXPECT_FALSE(store.approved("db", "root", "", "df -h"));
  EXPECT_TRUE(store.approved("db", "", "", "df -h"));

  store.approveForSession("web", "root", "touch x");
  // The approval method also tells where the approval came from: this run or the file.
  EXPECT_EQ(store.approval("web", "root", "deploy", "touch x"), "session");
  EXPECT_EQ(store.approval("web", "deploy", "deploy", "uptime"), "stored");
  EXPECT_FALSE(store.approved("web", "deploy", "deploy", "touch x"));
  EXPECT_FALSE(store.approved("db", "root", "", "touch x"));

  ASSERT_TRUE(store.approveAlways("web", "app", "make"));
  ApprovalStore again(file);
  ASSERT_TRUE(again.load());
  EXPECT_TRUE(again.approved("web", "app", "deploy", "make"));
  EXPECT_FALSE(again.approved("web", "deploy", "deploy", "make"));
  EXPECT_FALSE(again.approved("web", "root", "deploy", "touch x")) << "session ones are not stored";
  // Compares the exact text, so the order of the members and the lack of spaces are part of what
  // is checked.
  EXPECT_NE(test::readFile(file).find(R"({"command":"make","host":"web","user":"app"})"),
            std::string::npos);
}

}  // namespace
}  // namespace vesk::app
