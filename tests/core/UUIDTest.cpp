/*
 * Checks UUID parsing, its text form and random generation. Parsing accepts one layout, 8-4-4-4-12
 * hex digits in either case, and toString gives it back in lower case. Text and value must survive
 * a round trip in both tests.
 */
#include <vesk/core/UUID.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace vesk {
namespace {

TEST(UUID, ParseAndCanonicalText) {
  struct Row {
    const char* text;
    std::optional<std::string> canonical;  // absent: rejected
  };
  // Rejected rows each break one rule, such as missing hyphens, braces, a prefix, a leading space,
  // a wrong length, a non-hex digit or a hyphen moved by one place.
  const Row rows[] = {
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {"", std::nullopt},
      {"e621e1f8c36c495a93fc0c247a3e6e5f", std::nullopt},
      {"{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}", std::nullopt},
      {"urn:uuid:e621e1f8-c36c-495a-93fc-0c247a3e6e5f", std::nullopt},
      {" e621e1f8-c36c-495a-93fc-0c247a3e6e5f", std::nullopt},
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5", std::nullopt},
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5g", std::nullopt},
      {"e621e1f8-c36c-495a-93fc+0c247a3e6e5f", std::nullopt},
      {"e621e1f8c-36c-495a-93fc-0c247a3e6e5f", std::nullopt},
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f0", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto id = UUID::parse(row.text);
    ASSERT_EQ(id.has_value(), row.canonical.has_value());
    // Rejected text has no value to dereference.
    if (!id) continue;
    EXPECT_EQ(id->toString(), *row.canonical);
    EXPECT_EQ(UUID::parse(id->toString()), id);
  }
  EXPECT_EQ(UUID().toString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")->bytes()[0], 0xe6);
}

TEST(UUID, RandomOnesAreVersion4AndDistinct) {
  std::set<UUID> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = UUID::random();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(id->version(), 4);
    // The mask keeps the top two bits, which must be 10, so byte 8 lies between 0x80 and 0xBF.
    EXPECT_EQ(id->bytes()[8] & 0xC0, 0x80);  // RFC 9562 variant
    // Index 14 follows 8 digits, a hyphen, 4 digits and another hyphen, which makes it the version
    // digit.
    EXPECT_EQ(id->toString()[14], '4');
    EXPECT_EQ(UUID::parse(id->toString()), id);
    seen.insert(*id);
  }
  // The set drops duplicates, so a single repeat would leave fewer than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace vesk
