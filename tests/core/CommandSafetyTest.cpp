#include <vesk/core/CommandSafety.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk {
namespace {

TEST(CommandSafety, NormalizeLowersAndCollapsesTheFourSeparators) {
  struct Row {
    std::string_view input;
    std::string_view expected;
  };
  static const Row rows[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"ls -la", "ls -la"},
      {"  LS\t\t-LA \r\n", "ls -la"},
      {"RM  -RF   /", "rm -rf /"},
      {"a\nb\rc\td e", "a b c d e"},
      // Only blank, tab, line feed and carriage return separate; other white space stays.
      {"a\vb\fc", "a\vb\fc"},
      {"A\xC2\xA0"
       "B",
       "a\xC2\xA0"
       "b"},
      // Full lower-casing beyond ASCII.
      {"\xC3\x89"
       "CHO \xCE\xA3",
       "\xC3\xA9"
       "cho \xCF\x83"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(CommandSafety::normalize(row.input), row.expected);
  }
}

TEST(CommandSafety, NormalizeAcceptsBytesThatAreNotUTF8) {
  // Invalid sequences read as U+FFFD; the ASCII around them is still lowered.
  EXPECT_EQ(CommandSafety::normalize("LS \xFF X"), "ls \xEF\xBF\xBD x");
  EXPECT_EQ(CommandSafety::normalize(std::string_view("A\0B", 3)), std::string("a\0b", 3));
}

TEST(CommandSafety, HardBlockIsTheTwentyEntriesInOrderAndLowerCase) {
  const auto list = CommandSafety::hardBlock();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front(), "rm -rf /");
  EXPECT_EQ(list[4], ":(){");
  EXPECT_EQ(list[8], "> /dev/sda");
  EXPECT_EQ(list[15], "chmod -r 000 /");
  EXPECT_EQ(list[16], "chown -r");
  EXPECT_EQ(list.back(), "parted");
  for (const auto& entry : list) EXPECT_EQ(CommandSafety::normalize(entry), entry);
}

TEST(CommandSafety, IsBlockedByPlainSubstringOfTheNormalisedCommand) {
  struct Row {
    std::string_view command;
    bool blocked;
  };
  static const Row rows[] = {
      {"rm -rf /", true},
      {"RM  -RF   /", true},
      {"sudo rm -rf /", true},
      {"rm -rf /tmp/build", true},
      {"rm -rf ~/cache", true},
      {"rm\t-fr\n/", true},
      {"rm -r -f /", false},
      {"rm -rf build", false},
      {"chmod -R 000 /", true},
      {"CHOWN -R user dir", true},
      {":(){ :|:& };:", true},
      {":() { :|:& };:", false},
      {"dd if=/dev/zero of=file bs=1M count=1", true},
      {"sudo dd of=/dev/sdb", true},
      {"cat x > /dev/sda", true},
      {"grep reboot /var/log/system.log", true},
      {"cat asphalt.txt", true},
      {"echo 'mkfs.ext4'", true},
      {"INIT 6", true},
      {"init 3", false},
      {"ls -la", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(CommandSafety::isBlocked(row.command), row.blocked);
  }
}

}  // namespace
}  // namespace vesk
