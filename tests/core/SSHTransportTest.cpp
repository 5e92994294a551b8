/*
 * Exercises the value types of the SSH transport interface by themselves, with no connection.
 * Tables of inputs check how an entry's name is cut from its path, how errors compare and describe
 * themselves, and how configurations and entry kinds compare and parse. The tests share no state.
 */
#include "support/SessionSupport.hpp"
#include <vesk/core/SSHTransport.hpp>

#include <gtest/gtest.h>

#include <set>

namespace vesk {
namespace {

// Trailing slashes are ignored before the last component is taken, so "/srv/www/" gives "www". A
// path of slashes alone is still named "/", while an empty path keeps an empty name.
TEST(SSHTransport, EntryNameIsTheLastComponent) {
  struct Row {
    const char* path;
    const char* name;
  };
  const Row rows[] = {
      {"/home/user/notes.txt", "notes.txt"},
      {"/", "/"},
      {"///", "/"},
      {"", ""},
      {"/srv/www/", "www"},
      {"scratch///", "scratch"},
      {"plain", "plain"},
      {"/a b/c d", "c d"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ((SFTPEntry{.path = row.path}).name(), row.name);
  }
}

TEST(SSHTransport, ErrorsCompareByCaseAndPayloadAndReadWell) {
  const TransportError all[] = {
      TransportError::sftp("no such file: /x"),
      TransportError::notConnected(),
      TransportError::noShell(),
      TransportError::authFailed(),
      TransportError::authUnavailable(),
      TransportError::hostKeyMismatch(),
      TransportError::canceled(),
  };
  std::set<std::string> texts;
  for (const auto& error : all) {
    const auto text = describe(error);
    EXPECT_FALSE(text.empty());
    texts.insert(text);
  }
  // The set merges equal texts, so equal sizes mean no two errors read the same.
  EXPECT_EQ(texts.size(), std::size(all));
  EXPECT_NE(describe(all[0]).find("no such file: /x"), std::string::npos);
  EXPECT_EQ(TransportError::sftp("a"), TransportError::sftp("a"));
  EXPECT_NE(TransportError::sftp("a"), TransportError::sftp("b"));
  EXPECT_TRUE(TransportError::noShell().is<TransportError::NoShell>());
  EXPECT_FALSE(TransportError::noShell().is<TransportError::Sftp>());
}

TEST(SSHTransport, RecordsCompareMemberWise) {
  const SSHConfig a{.host = "h",
                    .port = 22,
                    .username = "u",
                    .auth = {SSHConfig::Auth::PrivateKey{"/k", std::nullopt}},
                    .knownHostsPath = std::nullopt};
  auto b = a;
  EXPECT_EQ(a, b);
  // An absent optional and an empty string count as different values.
  b.auth = {SSHConfig::Auth::PrivateKey{"/k", ""}};
  EXPECT_NE(a, b);
  b.auth = {SSHConfig::Auth::SecureEnclave{test::bytesOf("blob")}};
  EXPECT_NE(a, b);
  EXPECT_EQ(b.auth, (SSHConfig::Auth{SSHConfig::Auth::SecureEnclave{test::bytesOf("blob")}}));

  for (const auto kind :
       {SFTPEntry::Kind::file, SFTPEntry::Kind::directory, SFTPEntry::Kind::symlink}) {
    EXPECT_EQ(parseSFTPEntryKind(toString(kind)), kind);
  }
  // Parsing is case-sensitive and gives no value for an unknown name.
  EXPECT_EQ(parseSFTPEntryKind("File"), std::nullopt);
}

}  // namespace
}  // namespace vesk
