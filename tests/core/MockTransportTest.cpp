/*
 * Pins down how an in-memory transport behaves without a network: its connection and shell state,
 * its table of remote files, its scripted failures and its output handler. Operations are driven
 * to completion by runAwait and give a value or an error. Remote operations need connect first,
 * and shell input needs openShell as well; a drop takes both away. Entries live in files and their
 * bytes in fileContents, and tests read or edit these maps directly. Where the calls themselves
 * matter, a RecordingTransport stands in front of the mock.
 */
#include "support/SessionSupport.hpp"
#include "support/Support.hpp"
#include <vesk/core/MockTransport.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk {
namespace {

using test::bytesOf;
using test::runAwait;
using ::testing::ElementsAre;

// Shared by the tests, none of which checks a value in it.
const SSHConfig anyConfig{.host = "example.org",
                          .port = 22,
                          .username = "me",
                          .auth = {SSHConfig::Auth::Agent{}},
                          .knownHostsPath = std::nullopt};

// Keeps the order of the listing, so comparing the result also checks the sorting.
std::vector<std::string> pathsOf(const std::vector<SFTPEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(entry.path);
  return paths;
}

TEST(MockTransport, ShellInputNeedsConnectionThenShell) {
  MockTransport mock;
  // Both connection and shell are missing here, and the connection is the one reported. The shell
  // error appears only once connected.
  EXPECT_EQ(runAwait(mock.send(bytesOf("a"))).error(), TransportError::notConnected());
  ASSERT_TRUE(runAwait(mock.connect(anyConfig)));
  EXPECT_TRUE(mock.isConnected());
  EXPECT_FALSE(mock.hasShell());
  EXPECT_EQ(runAwait(mock.send(bytesOf("b"))).error(), TransportError::noShell());

  ASSERT_TRUE(runAwait(mock.openShell("xterm-256color", 80, 24)));
  EXPECT_EQ(mock.lastSize(), (MockTransport::Size{80, 24}));
  ASSERT_TRUE(runAwait(mock.send(bytesOf("ls\n"))));
  ASSERT_TRUE(runAwait(mock.send(bytesOf("pwd\n"))));
  // Sent bytes are joined in order with nothing between them, and the refused inputs a and b have
  // left no trace.
  EXPECT_EQ(mock.sent(), bytesOf("ls\npwd\n"));
  ASSERT_TRUE(runAwait(mock.resize(120, 40)));
  EXPECT_EQ(mock.lastSize(), (MockTransport::Size{120, 40}));

  // A drop ends the shell along with the connection, so the next send reports the missing
  // connection again.
  mock.simulateDrop();
  EXPECT_FALSE(mock.isConnected());
  EXPECT_FALSE(mock.hasShell());
  EXPECT_EQ(runAwait(mock.send(bytesOf("c"))).error(), TransportError::notConnected());

  // A new connection has no shell until one is opened.
  ASSERT_TRUE(runAwait(mock.connect(anyConfig)));
  EXPECT_EQ(runAwait(mock.send(bytesOf("d"))).error(), TransportError::noShell());
  runAwait(mock.disconnect());
  EXPECT_FALSE(mock.isConnected());
  // The record of sent bytes survives the drop, the reconnect and the disconnect. The refused c
  // and d are not in it.
  EXPECT_EQ(mock.sent(), bytesOf("ls\npwd\n"));
}

TEST(MockTransport, EveryRemoteOperationNeedsAConnection) {
  MockTransport mock;
  // The file is in the table, so the stat and download errors below come from the missing
  // connection and not from a missing path.
  mock.addFile("/a", bytesOf("x"));
  const auto notConnected = TransportError::notConnected();
  EXPECT_EQ(runAwait(mock.openShell("vt100", 1, 1)).error(), notConnected);
  EXPECT_EQ(runAwait(mock.resize(1, 1)).error(), notConnected);
  EXPECT_EQ(runAwait(mock.stat("/a")).error(), notConnected);
  EXPECT_EQ(runAwait(mock.list("/")).error(), notConnected);
  EXPECT_EQ(runAwait(mock.upload(bytesOf("y"), "/b", true, {})).error(), notConnected);
  EXPECT_EQ(runAwait(mock.download("/a", {})).error(), notConnected);
  // Refused calls leave no state behind: no terminal size is recorded and /b is not stored.
  EXPECT_FALSE(mock.lastSize());
  EXPECT_FALSE(mock.files.contains("/b"));
}

TEST(MockTransport, ScriptedConnectFailures) {
  MockTransport mock;
  mock.failNextConnect = TransportError::authFailed();
  EXPECT_EQ(runAwait(mock.connect(anyConfig)).error(), TransportError::authFailed());
  EXPECT_FALSE(mock.isConnected());
  EXPECT_TRUE(runAwait(mock.connect(anyConfig)));
  // Failed attempts count too: one refused and one accepted make 2. The scripted error was cleared
  // when it was used, which let the second attempt succeed.
  EXPECT_EQ(mock.connectCount(), 2);
  EXPECT_FALSE(mock.failNextConnect);

  MockTransport dead;
  dead.failAllConnects = TransportError::sftp("connect() failed: refused");
  // With both set, failAllConnects wins and this one keeps waiting through all three attempts. The
  // first connect after the reset uses it up, and the one after that succeeds.
  dead.failNextConnect = TransportError::hostKeyMismatch();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(runAwait(dead.connect(anyConfig)).error(), *dead.failAllConnects);
    EXPECT_FALSE(dead.isConnected());
  }
  EXPECT_EQ(dead.connectCount(), 3);
  dead.failAllConnects.reset();
  EXPECT_EQ(runAwait(dead.connect(anyConfig)).error(), TransportError::hostKeyMismatch());
  EXPECT_TRUE(runAwait(dead.connect(anyConfig)));
}

TEST(MockTransport, ListAndStatFollowTheFlatTable) {
  MockTransport mock;
  mock.addDirectory("/srv");
  mock.addFile("/srv/a.txt", bytesOf("a"));
  // The parent /srv/sub is never added, so listing it finds this file by its path while stat on it
  // finds no entry.
  mock.addFile("/srv/sub/b.txt", bytesOf("b"));
  // Shares its first letters with /srv but is no child of it; matching on the bare prefix would
  // list it there.
  mock.addFile("/srv-other", bytesOf("c"));
  // The trailing slash is dropped on storing, so the entry's path is /home.
  mock.addDirectory("/home/");
  mock.addFile("/zeta", {});
  ASSERT_TRUE(runAwait(mock.connect(anyConfig)));

  struct Row {
    const char* dir;
    std::vector<std::string> paths;
  };
  // Direct children alone are listed: /srv gives a.txt and not sub/b.txt. The root row shows the
  // path order, and an unknown directory gives an empty list instead of an error.
  const Row rows[] = {
      {"/srv/", {"/srv/a.txt"}},
      {"/srv", {"/srv/a.txt"}},
      {"/srv/sub", {"/srv/sub/b.txt"}},
      {"/", {"/home", "/srv", "/srv-other", "/zeta"}},
      {"/nothing", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dir);
    auto listed = runAwait(mock.list(row.dir));
    ASSERT_TRUE(listed);
    EXPECT_EQ(pathsOf(*listed), row.paths);
  }

  // A missing path is a successful result holding nullopt, so callers must tell it apart from a
  // failed call.
  EXPECT_EQ(runAwait(mock.stat("/missing")).value(), std::nullopt);
  EXPECT_EQ(runAwait(mock.stat("/srv/sub")).value(), std::nullopt);
  const auto home = runAwait(mock.stat("/home/")).value();
  ASSERT_TRUE(home);
  // Modes are written in decimal: 493 is octal 0755 for a directory, and 420 further down is octal
  // 0644 for a file.
  EXPECT_EQ(*home, (SFTPEntry{.path = "/home",
                              .kind = SFTPEntry::Kind::directory,
                              .size = 0,
                              .mode = 493,
                              .mtime = std::nullopt}));
  EXPECT_EQ(runAwait(mock.stat("/srv/a.txt")).value()->mode, 420u);
}

TEST(MockTransport, UploadStoresThenReportsProgressOnce) {
  MockTransport mock;
  ASSERT_TRUE(runAwait(mock.connect(anyConfig)));
  mock.addDirectory("/srv/x");

  std::vector<double> fractions;
  std::vector<bool> storedAtReport;
  // The callback looks into the mock while the upload is still running, which shows whether the
  // bytes were stored before the report.
  auto progress = [&](double fraction) {
    fractions.push_back(fraction);
    storedAtReport.push_back(mock.fileContents.contains("/srv/x"));
  };
  // A file replaces the directory entry at the same (normalised) path.
  ASSERT_TRUE(runAwait(mock.upload(bytesOf("hello"), "/srv/x/", true, progress)));
  EXPECT_THAT(fractions, ElementsAre(1.0));
  EXPECT_THAT(storedAtReport, ElementsAre(true));
  // The key has lost the trailing slash of the upload path, the kind has changed from directory to
  // file, and the size is the length of "hello".
  EXPECT_EQ(mock.files.at("/srv/x"), (SFTPEntry{.path = "/srv/x",
                                                .kind = SFTPEntry::Kind::file,
                                                .size = 5,
                                                .mode = 420,
                                                .mtime = std::nullopt}));

  EXPECT_EQ(runAwait(mock.download("/srv/x", progress)).value(), bytesOf("hello"));
  // The vector is shared with the upload, so the second 1.0 is the download's own single report.
  EXPECT_THAT(fractions, ElementsAre(1.0, 1.0));
}

TEST(MockTransport, ThreeArgumentUploadIsUploadWithoutResume) {
  auto mock = std::make_shared<MockTransport>();
  test::RecordingTransport recording(mock);
  // Calls go through the base type because overrides of upload in a derived class can hide its
  // shorter overload by name.
  SSHTransport& transport = recording;
  ASSERT_TRUE(runAwait(transport.connect(anyConfig)));
  int reports = 0;
  ASSERT_TRUE(runAwait(transport.upload(bytesOf("one"), "/a", [&](double) { ++reports; })));
  ASSERT_TRUE(runAwait(transport.upload(bytesOf("two"), "/b")));
  ASSERT_TRUE(runAwait(transport.upload(bytesOf("three"), "/c", true, {})));
  EXPECT_THAT(recording.uploadResumes, ElementsAre(false, false, true));
  // The first upload alone passed a callback; the other two show that an empty one is accepted.
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(mock->fileContents.at("/b"), bytesOf("two"));
}

TEST(MockTransport, DownloadReadsOnlyContents) {
  MockTransport mock;
  ASSERT_TRUE(runAwait(mock.connect(anyConfig)));
  mock.addDirectory("/d");
  // Written straight into files, so the entry exists while fileContents has no bytes for it.
  // Download answers from the contents, which makes this path fail like an absent one.
  mock.files["/bare"] = SFTPEntry{.path = "/bare"};
  int reports = 0;
  for (const char* path : {"/x", "/d", "/bare"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(runAwait(mock.download(path, [&](double) { ++reports; })).error(),
              TransportError::sftp(std::string("no such file: ") + path));
  }
  // The message names the normalised path /d, not /d/ as it was asked for.
  EXPECT_EQ(runAwait(mock.download("/d/", {})).error(), TransportError::sftp("no such file: /d"));
  EXPECT_EQ(reports, 0);
}

TEST(MockTransport, EmitReachesTheOutputHandler) {
  MockTransport mock;
  mock.emit(bytesOf("dropped"));  // no handler: nothing happens
  std::string seen;
  // The handler copies each chunk at once, since a span does not own its bytes.
  mock.setOnOutput([&](std::span<const std::uint8_t> chunk) { seen += test::textOf(chunk); });
  mock.emit(bytesOf("one "));
  mock.emit(bytesOf("two"));
  // Output emitted before a handler was set is not queued for it, so "dropped" is absent.
  EXPECT_EQ(seen, "one two");
  EXPECT_TRUE(mock.onOutput());
}

TEST(MockTransport, UploadFileReadsTheLocalFileFirst) {
  test::TempDir dir;
  test::writeFile(dir / "notes.txt", "local contents");
  auto mock = std::make_shared<MockTransport>();
  // The wrapper passes calls on to the mock, so the test can check both what was called and what
  // was stored.
  test::RecordingTransport transport(mock);
  ASSERT_TRUE(runAwait(transport.connect(anyConfig)));

  std::vector<double> fractions;
  ASSERT_TRUE(runAwait(transport.uploadFile(dir / "notes.txt", "/r/notes.txt", true,
                                            [&](double f) { fractions.push_back(f); })));
  EXPECT_THAT(transport.uploadResumes, ElementsAre(true));
  EXPECT_EQ(mock->fileContents.at("/r/notes.txt"), bytesOf("local contents"));
  EXPECT_THAT(fractions, ElementsAre(1.0));

  // Unreadable locations fail with the read error before anything is sent.
  struct Row {
    const char* name;
    std::filesystem::path local;
    std::errc code;
  };
  // The directory is a case of its own because POSIX lets a directory be opened for reading and
  // reports the failure only at the read.
  const Row rows[] = {
      {"missing", dir / "absent.txt", std::errc::no_such_file_or_directory},
      {"directory", dir.path(), std::errc::is_a_directory},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what earlier steps logged, so the check for no calls speaks of this upload alone.
    transport.calls.clear();
    auto result = runAwait(transport.uploadFile(row.local, "/r/x", false, {}));
    ASSERT_FALSE(result);
    // get_if gives null if the error is the transport's kind, so the assertion below guards the
    // dereferences and prints the actual error.
    const auto* readError = std::get_if<LocalReadError>(&result.error());
    ASSERT_NE(readError, nullptr) << describe(result.error());
    EXPECT_EQ(readError->path, row.local);
    EXPECT_EQ(readError->code, std::make_error_code(row.code));
    EXPECT_THAT(describe(result.error()), ::testing::HasSubstr(row.local.string()));
    EXPECT_TRUE(transport.calls.empty());
    EXPECT_FALSE(mock->files.contains("/r/x"));
  }

  // A readable file still meets the transport's own failure.
  runAwait(transport.disconnect());
  auto result = runAwait(transport.uploadFile(dir / "notes.txt", "/r/y", false, {}));
  ASSERT_FALSE(result);
  // The local read succeeds this time, so the error holds its other alternative, the transport's.
  EXPECT_EQ(result.error(), UploadFileError{TransportError::notConnected()});
}

}  // namespace
}  // namespace vesk
