/*
 * Checks loadOrCreateToken in a scratch directory: a first call makes the file and its directory,
 * later calls return the same token until renewal is asked for, and a link, a file with open
 * permissions or a blank token is refused.
 */
#include "serve/TokenFile.hpp"
#include "support/Support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace vesk::app {
namespace {

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info{};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(TokenFile, MadeOncePrivateAndKeptUntilRenewed) {
  test::TempDir dir;
  const auto path = dir / "pelorand/mcp-token";
  const auto made = loadOrCreateToken(path, false);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->size(), 64u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  EXPECT_EQ(test::readFile(path), *made + "\n");
  EXPECT_EQ(loadOrCreateToken(path, false), made);
  const auto renewed = loadOrCreateToken(path, true);
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *made);
  EXPECT_EQ(loadOrCreateToken(path, false), renewed);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(TokenFile, FilesOthersCouldReadOrPlantAreRefused) {
  test::TempDir dir;
  const auto path = dir / "token";
  test::writeFile(dir / "elsewhere", "abc\n");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), path.c_str()), 0);
  EXPECT_FALSE(loadOrCreateToken(path, false)) << "a link is followed";
  ::unlink(path.c_str());

  test::writeFile(path, "secret\n");
  ::chmod(path.c_str(), 0644);
  // Mode 0644 lets group and others read the token. The same file loads once it is 0600, so the
  // mode alone caused the refusal.
  const auto open = loadOrCreateToken(path, false);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().find("--new-token"), std::string::npos) << open.error();
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(loadOrCreateToken(path, false), "secret");
  test::writeFile(path, " \n");
  EXPECT_FALSE(loadOrCreateToken(path, false)) << "an empty token lets anyone in";
}

}  // namespace
}  // namespace vesk::app
