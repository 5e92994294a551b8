/*
 * Checks the handling of remote paths: splitting and joining them, comparing names, and choosing a
 * free name when one is taken. A NameSet stands for the names already present and is passed to
 * resolve, nextFreeName and deconflictTopLevel, which number a taken name as "a (1).txt". Names
 * that are canonically equivalent in Unicode count as the same name, though results keep the bytes
 * of the name asked for. The tests are mostly tables, with one seeded random test for the
 * numbering.
 */
#include <vesk/core/SFTPPath.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {
namespace {

using SFTPPath::Collision;
using SFTPPath::NameSet;

// Composed and decomposed forms of the same texts.
constexpr std::string_view kComposedE = "\u00e9";     // é as one code point
// Three bytes in UTF-8 against two for the composed form, so a plain byte comparison would tell
// them apart.
constexpr std::string_view kDecomposedE = "e\u0301";  // e + combining acute

std::string cat(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

TEST(SFTPPath, LastComponentAndParent) {
  struct Row {
    std::string_view path, last, parent;
  };
  // Trailing slashes go first, then the path is cut at its last slash: "/tmp/lock/" gives "lock"
  // and "/tmp". A relative name without a slash has an empty parent, a child of the root has "/",
  // and a path of slashes alone gives "/" for both.
  static const Row rows[] = {
      {"/tmp/scratch.tiff", "scratch.tiff", "/tmp"},
      {"/tmp/", "tmp", "/"},
      {"/tmp/lock/", "lock", "/tmp"},
      {"/tmp", "tmp", "/"},
      {"scratch///", "scratch", ""},
      {"scratch.tiff", "scratch.tiff", ""},
      {"a/b", "b", "a"},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"//tmp", "tmp", "/"},
      {"/srv/www//x", "x", "/srv/www/"},  // repeated slashes are not normalised
      {"", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(SFTPPath::lastComponent(row.path), row.last);
    EXPECT_EQ(SFTPPath::parent(row.path), row.parent);
  }
}

TEST(SFTPPath, ExtensionAndStem) {
  struct Row {
    std::string_view name, extension, stem;
  };
  // The extension follows the last dot, unless that dot is the first or the last character; then
  // the whole name is the stem. In "..x" the last dot is the second character, so the stem is ".".
  static const Row rows[] = {
      {"scratch.tiff", "tiff", "scratch"},
      {"archive.tar.gz", "gz", "archive.tar"},
      {".profile", "", ".profile"},
      {"README", "", "README"},
      {"notes.", "", "notes."},
      {"..x", "x", "."},
      {"", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SFTPPath::extension(row.name), row.extension);
    EXPECT_EQ(SFTPPath::stem(row.name), row.stem);
  }
}

TEST(SFTPPath, JoinAndUploadDestination) {
  struct Row {
    std::string_view directory, name, joined;
  };
  // A slash is added unless the directory already ends in one, and nothing is collapsed: "/srv"
  // with "/a" gives "/srv//a". An empty directory therefore gives a path at the root.
  static const Row joins[] = {
      {"/", "a", "/a"},      {"/srv/", "a", "/srv/a"},  {"/srv", "a", "/srv/a"},
      {"", "a", "/a"},       {"/srv", "/a", "/srv//a"}, {"/srv//", "a", "/srv//a"},
      {"rel", "a", "rel/a"},
  };
  for (const auto& row : joins) {
    SCOPED_TRACE(cat(row.directory, cat("|", row.name)));
    EXPECT_EQ(SFTPPath::join(row.directory, row.name), row.joined);
  }
  // Here the name column holds the local path, of which the last component alone is kept; "dir/"
  // arrives as "dir".
  static const Row uploads[] = {
      {"/home/u", "/Users/me/Downloads/report.pdf", "/home/u/report.pdf"},
      {"/home/u", "docs/a.txt", "/home/u/a.txt"},
      {"/", "b.bin", "/b.bin"},
      {"/srv/", "dir/", "/srv/dir"},
  };
  for (const auto& row : uploads) {
    SCOPED_TRACE(cat(row.directory, cat("|", row.name)));
    EXPECT_EQ(SFTPPath::uploadDestination(row.directory, row.name), row.joined);
  }
}

TEST(SFTPPath, NameSetTreatsCanonicallyEquivalentTextAsEqual) {
  struct Row {
    std::string member, probe;
    bool found;
  };
  // Bytes that are not UTF-8 must not be replaced before comparing, or "\xff" would equal U+FFFD.
  // A cut sequence likewise differs from the finished character.
  static const Row rows[] = {
      {std::string(kDecomposedE), std::string(kComposedE), true},
      {std::string(kComposedE), std::string(kDecomposedE), true},
      {"\u212b", "\u00c5", true},                // angstrom sign and A with ring
      {"\u1100\u1161", "\uac00", true},          // Hangul jamo and the syllable
      {"q\u0323\u0307", "q\u0307\u0323", true},  // combining marks in either order
      {"\ufb01le", "file", false},               // compatibility only, not canonical
      {"abc", "ABC", false},
      {"\xff\xfe", "\xff\xfe", true},  // not UTF-8: compared as bytes
      {"\xff", "\ufffd", false},
      {"a\xc3", "a\xc3\xa9", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.member + " | " + row.probe);
    const NameSet set{row.member};
    EXPECT_EQ(set.contains(row.probe), row.found);
  }
  // Inserting the other form of a member must leave the set as it was.
  NameSet set{kComposedE};
  set.insert(kDecomposedE);
  EXPECT_EQ(set.size(), 1u);
}

TEST(SFTPPath, Resolve) {
  struct Row {
    std::string destination;
    std::vector<std::string> existing;
    Collision policy;
    std::optional<std::string> result;
  };
  const auto decomposedTxt = cat(kDecomposedE, ".txt");
  const auto composedTxt = cat(kComposedE, ".txt");
  // The policy matters only when the last component is in the set: overwrite returns the path,
  // skip returns nullopt, rename takes the next free number. A new name keeps the normal form of
  // the destination, not that of the member it collided with. In the last row "(1)" is taken in
  // composed form, so the decomposed name gets "(2)".
  const Row rows[] = {
      {"/srv/a.txt", {"b.txt"}, Collision::overwrite, "/srv/a.txt"},
      {"/srv/a.txt", {"b.txt"}, Collision::skip, "/srv/a.txt"},
      {"/srv/a.txt", {"b.txt"}, Collision::rename, "/srv/a.txt"},
      {"/srv/a.txt", {"a.txt"}, Collision::overwrite, "/srv/a.txt"},
      {"/srv/a.txt", {"a.txt"}, Collision::skip, std::nullopt},
      {"/srv/a.txt", {"a.txt"}, Collision::rename, "/srv/a (1).txt"},
      {"/srv/a.txt", {"a.txt", "a (1).txt", "a (2).txt"}, Collision::rename, "/srv/a (3).txt"},
      {"/a.txt", {"a.txt"}, Collision::rename, "/a (1).txt"},
      {"/srv/a.txt", {"A.txt"}, Collision::skip, "/srv/a.txt"},
      {"/srv/lock/", {"lock"}, Collision::rename, "/srv/lock (1)"},
      {"/srv/" + composedTxt, {decomposedTxt}, Collision::skip, std::nullopt},
      {"/srv/" + composedTxt,
       {decomposedTxt},
       Collision::rename,
       "/srv/" + cat(kComposedE, " (1).txt")},
      {"/srv/" + decomposedTxt,
       {composedTxt, cat(kComposedE, " (1).txt")},
       Collision::rename,
       "/srv/" + cat(kDecomposedE, " (2).txt")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.destination + " policy " + std::to_string(static_cast<int>(row.policy)));
    EXPECT_EQ(SFTPPath::resolve(row.destination, NameSet(row.existing), row.policy), row.result);
  }
}

TEST(SFTPPath, NextFreeName) {
  struct Row {
    std::string name;
    std::vector<std::string> existing;
    std::string result;
  };
  // Numbering starts at 1 even if the name itself is free, so the caller must first decide that a
  // new name is needed. The number goes before the extension, and gaps are filled: with 1 and 3
  // taken the answer is 2.
  const Row rows[] = {
      {"photo.jpg", {}, "photo (1).jpg"},
      {"archive.tar.gz", {}, "archive.tar (1).gz"},
      {".profile", {}, ".profile (1)"},
      {"Makefile", {}, "Makefile (1)"},
      {"notes.", {}, "notes. (1)"},
      {"photo.jpg", {"photo (1).jpg", "photo (3).jpg"}, "photo (2).jpg"},
      {"x",
       {"x (1)", "x (2)", "x (3)", "x (4)", "x (5)", "x (6)", "x (7)", "x (8)", "x (9)"},
       "x (10)"},
      {cat(kComposedE, ".jpg"), {cat(kDecomposedE, " (1).jpg")}, cat(kComposedE, " (2).jpg")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SFTPPath::nextFreeName(row.name, NameSet(row.existing)), row.result);
  }
}

// Whatever the set, the answer is free, and every smaller number was taken.
TEST(SFTPPath, NextFreeNameIsTheFirstFreeNumberedVariant) {
  std::mt19937 random(20261216);
  const std::vector<std::string> stems = {"a", ".a", "a.b", std::string(kComposedE),
                                          std::string(kDecomposedE)};
  for (int round = 0; round < 300; ++round) {
    const auto& base = stems[random() % stems.size()];
    const std::string ext = random() % 2 ? ".txt" : "";
    const auto name = base + ext;
    std::vector<std::string> members;
    for (int n = 1; n <= 12; ++n) {
      // Each number is used about two times in three, which leaves gaps. Half of the members take
      // a random stem, so a number may be held by the other form of é or by an unrelated name.
      if (random() % 3 != 0) {
        const auto& memberStem = random() % 2 ? base : stems[random() % stems.size()];
        members.push_back(memberStem + " (" + std::to_string(n) + ")" + ext);
      }
    }
    const NameSet existing(members);
    const auto free = SFTPPath::nextFreeName(name, existing);
    SCOPED_TRACE(name + " -> " + free);
    EXPECT_FALSE(existing.contains(free));
    // The last " (" is the one just added; stoll then reads the digits and stops at the closing
    // bracket.
    const auto open = free.rfind(" (");
    ASSERT_NE(open, std::string::npos);
    const auto number = std::stoll(free.substr(open + 2));
    // Being free is not enough: each lower number must be taken, or a smaller answer was missed.
    for (std::int64_t n = 1; n < number; ++n) {
      EXPECT_TRUE(existing.contains(std::string(SFTPPath::stem(name)) + " (" + std::to_string(n) +
                                    ")" + ext));
    }
  }
}

TEST(SFTPPath, DeconflictTopLevel) {
  struct Row {
    std::string_view label;
    std::vector<std::string> paths, existing, result;
  };
  // Only the part before the first slash is compared and renamed, and paths that share it move
  // together. In the chain row "a" becomes "a (1)", so the item already called "a (1)" must become
  // "a (1) (1)", and the later "a/4" follows the first choice. A rooted path has an empty first
  // part, which is left alone, so the existing "abs" does not affect "/abs/x".
  const Row rows[] = {
      {"folder renamed as a whole",
       {"photos/a.jpg", "photos/b.jpg", "notes.txt"},
       {"photos"},
       {"photos (1)/a.jpg", "photos (1)/b.jpg", "notes.txt"}},
      {"a later item moves past a name kept for an earlier one",
       {"x (1)/f", "x/g"},
       {"x"},
       {"x (1)/f", "x (2)/g"}},
      {"chain over existing and chosen names",
       {"a/1", "a (1)/2", "a (2)/3", "a/4"},
       {"a", "a (2)"},
       {"a (1)/1", "a (1) (1)/2", "a (2) (1)/3", "a (1)/4"}},
      {"items of one call never share a name",
       {"d/x", "d (1)/y", "e", "e/z"},
       {},
       {"d/x", "d (1)/y", "e", "e/z"}},
      {"canonically equivalent top-level names stay apart",
       {cat(kComposedE, "/a"), cat(kDecomposedE, "/b")},
       {},
       {cat(kComposedE, "/a"), cat(kDecomposedE, " (1)/b")}},
      {"existing name in the other normal form",
       {cat(kComposedE, "/a")},
       {std::string(kDecomposedE)},
       {cat(kComposedE, " (1)/a")}},
      {"rest kept byte for byte", {"t//a/", "t"}, {"t"}, {"t (1)//a/", "t (1)"}},
      {"empty and rooted paths keep the empty name",
       {"", "/abs/x", "/"},
       {"abs"},
       {"", "/abs/x", "/"}},
      {"empty list", {}, {"x"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(SFTPPath::deconflictTopLevel(row.paths, NameSet(row.existing)), row.result);
  }
}

}  // namespace
}  // namespace vesk
