/*
 * Drives TransferCoordinator against an in-memory MockTransport wrapped in a RecordingTransport.
 * The recorder keeps the order of calls as text, while the mock holds the resulting remote files,
 * so a test can compare what was attempted with what was stored. Upload tests cover name
 * collisions, progress, failure part way through a batch and reading local files; the download
 * test covers the stat that comes before the transfer.
 */
#include "support/SessionSupport.hpp"
#include "support/Support.hpp"
#include <vesk/core/TransferCoordinator.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// Prints an absent remote path as (skipped), so a mismatch in a batch shows which file was not
// sent.
void PrintTo(const TransferCoordinator::UploadResult& result, std::ostream* out) {
  *out << "{" << result.localName << " -> "
       << (result.remotePath ? *result.remotePath : std::string("(skipped)")) << "}";
}

namespace {

using SFTPPath::Collision;
using test::bytesOf;
using test::runAwait;
using Result = TransferCoordinator::UploadResult;

// Member order matters: transport is built from mock and coordinator from transport, and members
// are initialised in declaration order.
struct Remote {
  std::shared_ptr<MockTransport> mock = std::make_shared<MockTransport>();
  std::shared_ptr<test::RecordingTransport> transport =
      std::make_shared<test::RecordingTransport>(mock);
  TransferCoordinator coordinator{transport};

  // With false the mock stays unconnected, and the first transport call fails with notConnected.
  explicit Remote(bool connected = true) {
    if (connected) {
      EXPECT_TRUE(runAwait(mock->connect(SSHConfig{})));
    }
  }
  // Paths of the attempted uploads in call order, failed ones included. The prefix "upload " is 7
  // characters, so "upload /srv/a.txt" gives "/srv/a.txt".
  std::vector<std::string> uploads() const {
    std::vector<std::string> out;
    for (const auto& call : transport->calls) {
      if (call.starts_with("upload ")) out.push_back(call.substr(7));
    }
    return out;
  }
  // Returns "(none)" for a path that was not written, so a missing file fails a comparison instead
  // of being dereferenced.
  std::string contents(const std::string& path) const {
    const auto it = mock->fileContents.find(path);
    return it == mock->fileContents.end() ? "(none)" : test::textOf(it->second);
  }
};

TEST(TransferCoordinator, UploadBatches) {
  struct Row {
    const char* label;
    std::vector<std::string> existing;  // files already in the remote table
    std::string cwd;
    std::vector<std::string> names;
    Collision policy;
    // Parallel to names: entry i is where names[i] must land, or nullopt when it is skipped.
    std::vector<std::optional<std::string>> remotePaths;
  };
  // The same visible name in two Unicode forms: one code point, or a plain e followed by a
  // combining accent. Their bytes differ, yet they have to collide.
  const std::string composed = "\u00e9.txt", decomposed = "e\u0301.txt";
  // Names written earlier in a batch count as taken for later ones. In the "names taken and
  // written" row, a.txt becomes a (1).txt; the file really called a (1).txt then finds that taken
  // and becomes a (1) (1).txt; the last a.txt passes over (1) and the existing (2) and lands on
  // (3).
  const Row rows[] = {
      {"empty batch", {"/srv/a.txt"}, "/srv", {}, Collision::rename, {}},
      {"rename chain in one batch",
       {"/srv/a.txt"},
       "/srv",
       {"a.txt", "a.txt"},
       Collision::rename,
       {"/srv/a (1).txt", "/srv/a (2).txt"}},
      {"rename past names taken and written",
       {"/srv/a.txt", "/srv/a (2).txt"},
       "/srv",
       {"a.txt", "a (1).txt", "a.txt"},
       Collision::rename,
       {"/srv/a (1).txt", "/srv/a (1) (1).txt", "/srv/a (3).txt"}},
      {"skip sends nothing for the taken name",
       {"/srv/a.txt"},
       "/srv",
       {"a.txt", "b.txt"},
       Collision::skip,
       {std::nullopt, "/srv/b.txt"}},
      {"skip the second of one name",
       {},
       "/srv",
       {"a.txt", "a.txt"},
       Collision::skip,
       {"/srv/a.txt", std::nullopt}},
      {"overwrite twice",
       {"/srv/a.txt"},
       "/srv",
       {"a.txt", "a.txt"},
       Collision::overwrite,
       {"/srv/a.txt", "/srv/a.txt"}},
      {"only the last component lands",
       {},
       "/srv",
       {"docs/a.txt"},
       Collision::rename,
       {"/srv/a.txt"}},
      {"root directory",
       {"/a.bin"},
       "/",
       {"b.bin", "a.bin"},
       Collision::rename,
       {"/b.bin", "/a (1).bin"}},
      {"directory with a trailing slash",
       {"/srv/a.txt"},
       "/srv/",
       {"a.txt"},
       Collision::rename,
       {"/srv/a (1).txt"}},
      {"deeper entries are not names here",
       {"/srv/sub/a.txt"},
       "/srv",
       {"a.txt"},
       Collision::skip,
       {"/srv/a.txt"}},
      {"canonically equivalent name is taken",
       {"/srv/" + decomposed},
       "/srv",
       {composed},
       Collision::rename,
       {"/srv/\u00e9 (1).txt"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Remote remote;
    for (const auto& path : row.existing) remote.mock->addFile(path, bytesOf("old"));
    std::vector<TransferCoordinator::LocalFile> files;
    std::vector<Result> expected;
    for (std::size_t i = 0; i < row.names.size(); ++i) {
      // The index in the contents tells apart files that share a name.
      files.push_back({row.names[i], bytesOf("data " + std::to_string(i))});
      expected.push_back({row.names[i], row.remotePaths[i]});
    }
    const auto results = runAwait(remote.coordinator.upload(std::move(files), row.cwd, row.policy));
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(*results, expected);
    // One reference is held by remote.transport and one by the coordinator. A higher count would
    // mean that a finished upload still keeps the transport alive.
    EXPECT_EQ(remote.transport.use_count(), 2);  // no reference gained or lost on the way
    ASSERT_FALSE(remote.transport->calls.empty());
    // The directory is listed first, with the path exactly as given, trailing slash included. This
    // holds for an empty batch as well.
    EXPECT_EQ(remote.transport->calls.front(), "list " + row.cwd);
    std::vector<std::string> sent;
    // Skipped files must leave no upload call, and the others must be sent in the order given.
    for (std::size_t i = 0; i < row.names.size(); ++i) {
      if (row.remotePaths[i]) sent.push_back(*row.remotePaths[i]);
    }
    EXPECT_EQ(remote.uploads(), sent);
    // Each written path holds the last file sent to it.
    for (std::size_t i = 0; i < row.names.size(); ++i) {
      if (!row.remotePaths[i]) continue;
      // A later file sent to the same path replaces this one. In "overwrite twice" both go to
      // /srv/a.txt, so index 0 is passed over and the path must hold "data 1". Skipped entries
      // cannot match, because an empty optional never equals a filled one.
      bool overwritten = false;
      for (std::size_t j = i + 1; j < row.names.size(); ++j) {
        overwritten = overwritten || row.remotePaths[j] == row.remotePaths[i];
      }
      if (!overwritten) {
        EXPECT_EQ(remote.contents(*row.remotePaths[i]), "data " + std::to_string(i));
      }
    }
  }
}

// Progress carries the name the caller passed, "docs/a.txt", although the file lands under its
// last component. The skipped file reports nothing, so two reports come from three files.
TEST(TransferCoordinator, ProgressNamesTheFileAsGiven) {
  Remote remote;
  remote.mock->addFile("/srv/skip.txt", bytesOf("x"));
  std::vector<std::pair<std::string, double>> reports;
  const auto results = runAwait(remote.coordinator.upload(
      {{"docs/a.txt", bytesOf("a")}, {"skip.txt", bytesOf("s")}, {"b.txt", bytesOf("b")}}, "/srv",
      Collision::skip,
      [&](std::string_view name, double fraction) { reports.emplace_back(name, fraction); }));
  ASSERT_TRUE(results.has_value());
  const std::vector<std::pair<std::string, double>> expected = {{"docs/a.txt", 1.0},
                                                                {"b.txt", 1.0}};
  EXPECT_EQ(reports, expected);
}

TEST(TransferCoordinator, FailingThirdUploadOfFiveEndsTheBatch) {
  Remote remote;
  int uploads = 0;
  // The hook runs ahead of the mock's own handling, so the connection is already gone when the
  // third upload reaches it. The listing does not advance the counter, because the prefix test
  // fails before the increment.
  remote.transport->before = [&](std::string_view call) {
    if (call.starts_with("upload ") && ++uploads == 3) remote.mock->simulateDrop();
  };
  std::vector<TransferCoordinator::LocalFile> files;
  for (int i = 1; i <= 5; ++i) files.push_back({"f" + std::to_string(i), bytesOf("x")});
  const auto results = runAwait(remote.coordinator.upload(files, "/srv", Collision::rename));
  ASSERT_FALSE(results.has_value());
  EXPECT_EQ(results.error(), TransportError::notConnected());
  // f3 was attempted and recorded but not stored; f4 and f5 are not tried. The two files already
  // written stay on the remote.
  const std::vector<std::string> attempted = {"/srv/f1", "/srv/f2", "/srv/f3"};
  EXPECT_EQ(remote.uploads(), attempted);
  EXPECT_EQ(remote.mock->fileContents.size(), 2u);
  EXPECT_EQ(remote.contents("/srv/f1"), "x");
  EXPECT_EQ(remote.contents("/srv/f2"), "x");
}

TEST(TransferCoordinator, FailingListingSendsNothing) {
  Remote remote(false);
  const auto results =
      runAwait(remote.coordinator.upload({{"a.txt", bytesOf("a")}}, "/srv", Collision::rename));
  ASSERT_FALSE(results.has_value());
  EXPECT_EQ(results.error(), TransportError::notConnected());
  // The failed listing is still recorded, and no upload follows it.
  EXPECT_EQ(remote.transport->calls, std::vector<std::string>{"list /srv"});
}

// Two local files from different folders share a file name, so the second one collides with the
// first within the batch and is renamed.
TEST(TransferCoordinator, UploadsLocalFilesByFileName) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  test::writeFile(dir / "report.pdf", "pdf bytes");
  test::writeFile(dir / "sub" / "report.pdf", "other pdf");
  Remote remote;
  std::vector<std::string> names;
  // Spelling out the vector of paths selects the overload that reads local files.
  const auto results = runAwait(remote.coordinator.upload(
      std::vector<std::filesystem::path>{dir / "report.pdf", dir / "sub" / "report.pdf"}, "/home/u",
      Collision::rename, [&](std::string_view name, double) { names.emplace_back(name); }));
  ASSERT_TRUE(results.has_value()) << describe(results.error());
  EXPECT_EQ(remote.transport.use_count(), 2);
  const std::vector<Result> expected = {{"report.pdf", "/home/u/report.pdf"},
                                        {"report.pdf", "/home/u/report (1).pdf"}};
  EXPECT_EQ(*results, expected);
  EXPECT_EQ(names, (std::vector<std::string>{"report.pdf", "report.pdf"}));
  EXPECT_EQ(remote.contents("/home/u/report.pdf"), "pdf bytes");
  EXPECT_EQ(remote.contents("/home/u/report (1).pdf"), "other pdf");
}

// Local files are read one by one as their turn comes: first.txt is already on the remote when the
// second path fails, and third.txt is not sent.
TEST(TransferCoordinator, UnreadableLocalFileFailsBeforeItIsSent) {
  test::TempDir dir;
  test::writeFile(dir / "first.txt", "one");
  test::writeFile(dir / "third.txt", "three");
  struct Row {
    const char* label;
    std::filesystem::path unreadable;
  };
  // The directory row covers a path that exists but cannot be read as a file.
  const Row rows[] = {{"missing file", dir / "missing.txt"}, {"a directory", dir.path()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Remote remote;
    const auto results = runAwait(remote.coordinator.upload(
        std::vector<std::filesystem::path>{dir / "first.txt", row.unreadable, dir / "third.txt"},
        "/srv", Collision::overwrite));
    ASSERT_FALSE(results.has_value());
    // The error type holds alternatives, so this also proves that the failure is reported as a
    // local read error and not as a transport one.
    const auto* readError = std::get_if<LocalReadError>(&results.error());
    ASSERT_NE(readError, nullptr) << describe(results.error());
    EXPECT_EQ(readError->path, row.unreadable);
    EXPECT_EQ(remote.uploads(), std::vector<std::string>{"/srv/first.txt"});
    EXPECT_EQ(remote.mock->fileContents.size(), 1u);
  }
}

// Download asks for the entry first and stops there when the path is absent or a directory, so
// those rows record no download call. Symbolic links are passed on to the transport.
TEST(TransferCoordinator, Download) {
  struct Row {
    const char* path;
    std::expected<std::string, TransportError> result;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"/srv/a.txt", "alpha", {"stat /srv/a.txt", "download /srv/a.txt"}},
      {"/srv/link", "target", {"stat /srv/link", "download /srv/link"}},
      {"/x", std::unexpected(TransportError::sftp("no such file: /x")), {"stat /x"}},
      {"/srv", std::unexpected(TransportError::sftp("is a directory: /srv")), {"stat /srv"}},
      {"/srv/", std::unexpected(TransportError::sftp("is a directory: /srv/")), {"stat /srv/"}},
      // The entry is listed but has no contents: the transport's own failure, unchanged.
      {"/srv/ghost",
       std::unexpected(TransportError::sftp("no such file: /srv/ghost")),
       {"stat /srv/ghost", "download /srv/ghost"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    Remote remote;
    remote.mock->addDirectory("/srv");
    remote.mock->addFile("/srv/a.txt", bytesOf("alpha"));
    remote.mock->addFile("/srv/link", bytesOf("target"));
    // addFile supplies the contents; changing just the kind makes the entry stat as a link that
    // can still be downloaded.
    remote.mock->files["/srv/link"].kind = SFTPEntry::Kind::symlink;
    // Added to the listing table alone, with nothing in fileContents, so stat succeeds and the
    // download itself fails.
    remote.mock->files["/srv/ghost"] = SFTPEntry{"/srv/ghost", SFTPEntry::Kind::file, 0, 420, {}};
    std::vector<double> fractions;
    const auto bytes =
        runAwait(remote.coordinator.download(row.path, [&](double f) { fractions.push_back(f); }));
    EXPECT_EQ(remote.transport->calls, row.calls);
    if (row.result) {
      ASSERT_TRUE(bytes.has_value()) << describe(bytes.error());
      EXPECT_EQ(test::textOf(*bytes), *row.result);
      // A successful download reports once, at 1.0; a failed one reports nothing.
      EXPECT_EQ(fractions, std::vector<double>{1.0});
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error(), row.result.error());
      EXPECT_TRUE(fractions.empty());
    }
  }

  // Without a connection the transport's notConnected error comes back unchanged.
  Remote disconnected(false);
  const auto bytes = runAwait(disconnected.coordinator.download("/srv/a.txt"));
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), TransportError::notConnected());
}

}  // namespace
}  // namespace vesk
