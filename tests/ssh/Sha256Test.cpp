/*
 * Checks the hash in two ways: one-call hex() against known digests, and update() in pieces with
 * hexDigest() against the system's sha256sum.
 */
#include "support/Support.hpp"
#include <vesk/ssh/Sha256.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vesk {
namespace {

TEST(Sha256, StandardVectors) {
  EXPECT_EQ(Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256::hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million bytes are exactly 15625 blocks of 64, so the padding fills a block of its own.
  EXPECT_EQ(Sha256::hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Lengths around the block and padding edges, fed in random pieces, against sha256sum.
TEST(Sha256, AgreesWithSha256sumOnEveryEdge) {
  std::mt19937 random(7);
  test::TempDir dir;
  std::string script;
  std::vector<std::string> texts;
  // Padding adds at least 9 bytes: 55 + 9 = 64 still fits one block, 56 spills into a second, and
  // 119 and 120 repeat this one block later.
  for (const std::size_t length : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    std::string text(length, '\0');
    for (auto& c : text) c = static_cast<char>(random());
    const auto file = dir / std::to_string(length);
    test::writeFile(file, text);
    // cut leaves one bare digest a line, in the order of texts, just as ours is built.
    script += "sha256sum < '" + file.string() + "' | cut -c1-64\n";
    texts.push_back(std::move(text));
  }
  const auto expected = test::runShell(script);
  ASSERT_EQ(expected.status, 0) << expected.err;
  std::string ours;
  for (const auto& text : texts) {
    Sha256 hash;
    for (std::size_t at = 0; at < text.size();) {
      // random() % 70 may be 0, so empty updates are tried too.
      const std::size_t piece = std::min<std::size_t>(random() % 70, text.size() - at);
      hash.update(std::string_view(text).substr(at, piece));
      at += piece;
    }
    ours += hash.hexDigest() + "\n";
  }
  EXPECT_EQ(ours, expected.out);
}

}  // namespace
}  // namespace vesk
