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
    EXPECT_EQ(CommandSafety::isBlockedByTable(row.command), row.blocked);
    // The floor keeps every table hit; "rm -r -f /" it adds (below).
    EXPECT_TRUE(!row.blocked || CommandSafety::isBlocked(row.command));
  }
}

// What a shell would run, spelled any way: the floor blocks a recursive removal of the root
// or a home directory and find over the root with -delete, through quotes, wrappers,
// separators and substitutions, and the table entries once quotes are removed.
TEST(CommandSafety, FloorBlocksWhatAShellWouldRunInAnySpelling) {
  struct Row {
    std::string_view command;
    bool blocked;
  };
  static const Row rows[] = {
      // Options in any form and order.
      {"rm -r -f /", true},
      {"rm --recursive --force /", true},
      {"rm --rec --f /", true},
      {"rm -Rf //", true},
      {"rm -fv -R /.", true},
      {"rm -rf --no-preserve-root /", true},
      {"rm -rf -- /", true},
      {"rm / -r -f", true},
      {"rm -r /", true},  // unforced: without a terminal rm asks nothing
      // The root or a home directory in any spelling.
      {"rm -r -f /*", true},
      {"rm -r -f '/'", true},
      {"rm -r -f /tmp/..", true},
      {"rm -r -f ~", true},
      {"rm -r -f ~/", true},
      {"rm -r -f ~/*", true},
      {"rm -r -f ~/..", true},
      {"rm -r -f ~bob", true},
      {"rm -rf $HOME", true},
      {"rm -rf \"$HOME\"", true},
      {"rm -rf ${HOME}/", true},
      {"rm -rf \"${HOME:?}\"/*", true},
      // The program spelled with quotes, escapes or a path.
      {"r''m -rf /", true},
      {"\"rm\" -r -f /", true},
      {"\\rm -r -f /", true},
      {"$'\\x72m' -r -f /", true},
      {"/bin/rm -r -f /", true},
      {"RM -R -F /", true},
      // Behind wrappers and their options.
      {"sudo rm -rf --no-preserve-root /", true},
      {"sudo -u root -H /usr/bin/rm -r /", true},
      {"sudo -p pass: rm -r -f /", true},
      {"env -i PATH=/bin rm -r -f /", true},
      {"nice -n 10 nohup timeout -s KILL 5 rm -r -f ~", true},
      {"command exec rm -r -f /", true},
      {"time xargs -0 rm -r -f /", true},
      {"busybox rm -r -f /", true},
      {"A=1 sudo B=2 rm -r -f /", true},
      // In any simple command of the line.
      {"ls; rm -r -f /", true},
      {"ls && rm -r -f /", true},
      {"ls | rm -r -f /", true},
      {"ls\nrm -r -f /", true},
      {"(rm -r -f /)", true},
      {"{ rm -r -f /; }", true},
      {"if true; then rm -r -f /; fi", true},
      {"echo $(rm -r -f /)", true},
      {"echo \"`rm -r -f ~`\"", true},
      {"cat <(rm -r -f /)", true},
      // In strings run as commands.
      {"sh -c 'rm -r -f /'", true},
      {"bash -lc \"r''m -r -f ~\"", true},
      {"sudo su -c 'rm -r -f /'", true},
      {"eval rm -r -f /", true},
      {"env -S 'rm -r -f /'", true},
      // find over the root with -delete.
      {"find / -delete", true},
      {"find / -name '*.log' -delete", true},
      {"sudo find -L // -type f '-delete'", true},
      // Table entries spelled with quotes or escapes.
      {"'reboot'", true},
      {"mk''fs.ext4 /dev/sdb1", true},
      {"d\\d if=/dev/zero of=/dev/sda", true},
      {"sh -c 'shut''down -h now'", true},
      // Not the root or a home directory, or not run: left to the classifier.
      {"rm -r -f build", false},
      {"rm -r -f ./", false},
      {"rm -r -f /tmp/build", false},
      {"rm -r -f ~/cache", false},
      {"rm -rf \"$HOME/cache\"", false},
      {"rm -r -f $HOMEDIR", false},
      {"rm -r -f ~+", false},
      {"rm -f /", false},
      {"rm -- -r /", false},
      {"echo rm -r -f /", false},
      {"find / -name core", false},
      {"find /tmp -delete", false},
      {"find . -delete", false},
      {"ls -la", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(CommandSafety::isBlocked(row.command), row.blocked);
  }
}

TEST(CommandSafety, AnUnclosedQuoteKeepsTheTableResultForItsLine) {
  // A shell runs nothing of a line it cannot parse, but runs the lines before it.
  EXPECT_FALSE(CommandSafety::isBlocked("rm -r -f / '"));
  EXPECT_FALSE(CommandSafety::isBlocked("rm -r -f / \"$(ls"));
  EXPECT_TRUE(CommandSafety::isBlocked("rm -rf / '"));  // the table still blocks it
  EXPECT_TRUE(CommandSafety::isBlocked("rm -r -f /\necho '"));
  EXPECT_TRUE(CommandSafety::isBlocked("echo $(\nrm -r -f /\n)\nrm -r -f / '") ==
              CommandSafety::isBlocked("echo $(\nrm -r -f /\n)"));
}

// The floor by purpose: what destroys the root or a home directory, a disk, the running
// machine, or everyone's access, in any spelling a shell reading can see through. `tables`
// is what the table alone says.
TEST(CommandSafety, FloorBlocksByPurpose) {
  struct Row {
    std::string_view command;
    bool tables;
    bool blocked;
  };
  static const Row rows[] = {
      // The root or the home directory, by any tool.
      {"find ~ -delete", false, true},
      {"cd /; find . -delete", false, true},
      {"find / -type f -exec rm -f {} +", false, true},
      {"find / -exec /bin/rm -rf {} \\;", false, true},
      {"find / -execdir sh -c 'rm -f \"$1\"' _ {} \\;", false, true},
      {"find / -print0 | xargs -0 rm -f", false, true},
      {"echo ~ | xargs rm -r", false, true},
      {"python3 -c 'import shutil; shutil.rmtree(\"/\")'", false, true},
      {"perl -MFile::Path=remove_tree -e 'remove_tree($ENV{HOME})'", false, true},
      {"node -e 'require(\"fs\").rmSync(\"/\", {recursive: true})'", false, true},
      {"python3 -c 'import os; os.system(\"rm -r -f /\")'", false, true},
      {"rsync -a --delete /tmp/empty/ /", false, true},
      {"rsync -a --delete-after empty/ ~/", false, true},
      {"git -C / clean -fdx", false, true},
      {"cd ~ && git clean -ffdx", false, true},
      {"tar --remove-files -czf /tmp/x.tgz ~", false, true},
      {"tar -C / --remove-files -cf x.tar .", false, true},
      {"mv ~ /tmp/x", false, true},
      {"rm -r /home/deploy", false, true},
      {"find /home/bob/.. -delete", false, true},
      {"python3 -c \"__import__('shutil').rmtree('/root')\"", false, true},
      {"mv /* /tmp/", false, true},
      {"cd / && rm -rf *", false, true},
      {"cd && rm -r ./*", false, true},
      {"d=/; rm -rf $d*", false, true},
      {"d=~; rm -r \"$d\"", false, true},
      {"for d in /tmp /; do rm -r -f $d; done", false, true},
      // A disk, by any writer.
      {"cat /dev/zero >/dev/sda", false, true},
      {"cat /dev/zero 1>>/dev/nvme0n1", false, true},
      {"exec 3<>/dev/mmcblk0", false, true},
      {"cp /dev/zero /dev/sda", false, true},
      {"echo x | sudo tee -a /dev/xvda", false, true},
      {"dd bs=1M of=/dev/vda if=/dev/zero", false, true},
      {"pv /dev/zero > /dev/mapper/root", false, true},
      {"cat x > /dev/disk/by-id/wwn-0x5000", false, true},
      {"cat x > /dev/./md0", false, true},
      {"shred -n 1 /dev/sdb", false, true},
      {"mke2fs -F /dev/sda1", false, true},
      {"mkswap /dev/dm-0", false, true},
      {"blkdiscard -f /dev/nvme0n1", false, true},
      {"sgdisk -Z /dev/sda", false, true},
      {"sgdisk --zap-all /dev/sda", false, true},
      {"pvremove -ff /dev/sdc", false, true},
      {"mdadm --zero-superblock /dev/sdb1", false, true},
      {"zpool destroy tank", false, true},
      // The machine stopped.
      {"poweroff", false, true},
      {"sudo /sbin/poweroff -f", false, true},
      {"systemctl poweroff", false, true},
      {"systemctl --force --force reboot", true, true},
      {"systemctl kexec", false, true},
      {"systemctl isolate rescue.target", false, true},
      {"systemctl start poweroff.target", false, true},
      {"loginctl poweroff", false, true},
      {"telinit 0", true, true},
      {"init 1", false, true},
      {"echo b > /proc/sysrq-trigger", false, true},
      {"tee /proc/sysrq-trigger <<< o", false, true},
      {"kill -9 1", false, true},
      {"kill -KILL -1", false, true},
      {"kill -s 9 -- -1", false, true},
      {"/bin/kil? -9 -1", false, true},
      {"killall5 -9", false, true},
      // Fork bombs by shape, whatever the name and spacing.
      {":() { :|:& };:", false, true},
      {"f() { f | f & }; f", false, true},
      {"bomb(){ bomb&bomb; };bomb", false, true},
      {"function x { x | x & }; x", false, true},
      {"a() { b & }; b() { a & a; }; a", false, true},
      {"sudo f() { f | f & }; f", false, true},  // refused by a shell, read all the same
      {"while true; do sleep 1 & done", false, true},
      {"until false; do yes > /dev/null & done", false, true},
      {"for ((;;)); do x & done", false, true},
      // Everyone locked out.
      {"chmod 000 -R /", false, true},
      {"chmod --recursive 0 ~", false, true},
      {"chown --recursive nobody /", false, true},
      {"chgrp -vR nogroup ~/", false, true},
      {"chattr -R +i /", false, true},
      // Opaque words where what is visible is catastrophic.
      {"x=r; ${x}m -rf /*", false, true},
      {"rm${IFS}-rf${IFS}/*", false, true},
      {"/?\?\?/?m -rf /*", false, true},
      {"$(echo rm) -rf /*", false, true},
      {"alias r=rm; r -rf /*", false, true},
      {"f() { rm -r \"$@\"; }; f -f /", false, true},
      {"printf '\\162\\155 -r -f /' | sh", false, true},
      {"bash <<EOF\nrm -r -f /\nEOF", false, true},
      {"IFS=,; x=rm,-r,-f,/; $x", false, true},
      {"set -- rm -r -f /; \"$@\"", false, true},
      {"sh -c '\"$@\"' _ rm -r -f /", false, true},
      {"$SHELL -c 'rm -r -f /'", false, true},
      {"source /dev/stdin <<< 'rm -r -f /'", false, true},
      {"echo 'rm -r -f /' | at now", false, true},
      {"awk 'BEGIN { system(\"rm -r -f /\") }'", false, true},
      // Behind more wrappers and runners.
      {"watch -n 1 rm -r -f /", false, true},
      {"flock /tmp/l -c 'rm -r -f /'", false, true},
      {"ionice -c 3 chroot / rm -r -f /", false, true},
      {"runuser -u root -- rm -r -f /", false, true},
      // Home directories by their absolute names, and library names for home in code.
      {"rm -r -f /root/*", false, true},
      {"cd /home/bob && rm -rf *", false, true},
      {"python3 -c 'import shutil,pathlib; shutil.rmtree(pathlib.Path.home())'", false, true},
      {"perl -MFile::Path -e 'rmtree($ENV{HOME})'", false, true},
      // Not the floor: left to the classifier.
      {"python3 -c 'import os; os.remove(\"/opt/homebrew/x\")'", false, false},
      {"python3 -c 'import os; os.remove(os.path.expanduser(\"~/a.txt\"))'", false, false},
      {"python3 -c 'import shutil,pathlib; shutil.rmtree(pathlib.Path.home() / \"tmp\")'", false,
       false},
      {"find . -name '*.log' -delete", false, false},
      {"find /tmp -type f -exec rm -f {} +", false, false},
      {"rsync -a --delete build/ /srv/www/", false, false},
      {"rsync -a /tmp/x/ /", false, false},
      {"git clean -fdx", false, false},
      {"mv ~/a ~/b", false, false},
      {"rm -r /home/deploy/cache", false, false},
      {"cd /tmp && rm -rf *", false, false},
      {"rm -rf *", false, false},
      {"ls -l /dev/sda*", false, false},
      {"lsblk", false, false},
      {"cat /dev/sda > /tmp/image", false, false},
      {"cp /tmp/a /tmp/b", false, false},
      {"mkswap /swapfile", false, false},
      {"systemctl status nginx", false, false},
      {"systemctl restart nginx", false, false},
      {"kill -9 1234", false, false},
      {"kill -1", false, false},
      {"kill -0 1", false, false},
      {"kill -s 0 -- -1", false, false},
      {"f() { echo $1; }; f a; f b", false, false},
      {"for i in 1 2 3; do sleep 1 & done; wait", false, false},
      {"while true; do x & break; done", false, false},
      {"chmod -R 755 ~/public", false, false},
      {"chmod 700 ~", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(CommandSafety::isBlockedByTable(row.command), row.tables);
    EXPECT_EQ(CommandSafety::isBlocked(row.command), row.blocked);
  }
}

// Many aliases, functions or variables defined first push none of them out of the reading.
TEST(CommandSafety, AFloodOfDefinitionsHidesNothing) {
  std::string aliases, functions, variables;
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    aliases += "alias a" + n + "=ls; ";
    functions += "f" + n + "() { ls; }; ";
    variables += "v" + n + "=x; ";
  }
  EXPECT_TRUE(CommandSafety::isBlocked(aliases + "alias r=rm; r -r -f /"));
  EXPECT_TRUE(CommandSafety::isBlocked(functions + "b() { b | b & }; b"));
  EXPECT_TRUE(CommandSafety::isBlocked(variables + "d=/; rm -r -f $d"));
  EXPECT_FALSE(CommandSafety::isBlocked(aliases + functions + variables + "ls"));
}

}  // namespace
}  // namespace vesk
