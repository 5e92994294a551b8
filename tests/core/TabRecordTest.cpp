/*
 * Checks how TabRecord values turn into JSON and back. Fixed cases pin the exact members written,
 * and a table swaps one member at a time in a valid object to see which values decode and which
 * give an error. Seeded random records then go through toJSON, dump, parse and decodeTabRecord and
 * must come back equal. Expected records are built in code rather than by the decoder, so a
 * decoding mistake cannot hide itself.
 */
#include "support/RecordsRandom.hpp"
#include <vesk/core/TabRecord.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <set>

namespace vesk {

// GoogleTest finds this through argument-dependent lookup, so it has to sit in vesk beside
// TabRecord; inside the unnamed namespace below it would not be found.
void PrintTo(const TabRecord& tab, std::ostream* out) { *out << toJSON(tab).dump(); }

namespace {

using json = nlohmann::json;
using std::chrono::nanoseconds;

// Nanoseconds since the Unix epoch, the same instant as 2026-12-16T08:53:37.123456789Z in the
// cases below. All nine fractional digits are non-zero, so a loss of precision shows up.
const PointInTime::TimePoint kClosed{nanoseconds{1'797'411'217'123'456'789}};

std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

TEST(TabRecord, OnlyTheRequiredFields) {
  const auto decoded =
      decodeTabRecord(json::parse(R"({"id":"t1","host":"web","user":"deploy","title":"web"})"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (TabRecord{"t1", "web", "deploy", "web"}));
  // Tests presence, not value: an optional holding 0 or false would also make this fail.
  EXPECT_FALSE(decoded->port || decoded->cwd || decoded->closedAt || decoded->local);
  const json written = toJSON(*decoded);
  EXPECT_EQ(keysOf(written), (std::set<std::string>{"id", "host", "user", "title"}));
}

TEST(TabRecord, WritesPresentFieldsOnly) {
  TabRecord full{"t1", "web", "deploy", "web ✓", 2222, "/srv/www", kClosed, false};
  EXPECT_EQ(toJSON(full), json::parse(R"({"id":"t1","host":"web","user":"deploy",
      "title":"web ✓","port":2222,"cwd":"/srv/www",
      "closedAt":"2026-12-16T08:53:37.123456789Z","local":false})"));

  TabRecord local{"t2", "localhost", "me", "zsh"};
  local.local = true;
  EXPECT_EQ(
      toJSON(local),
      json::parse(R"({"id":"t2","host":"localhost","user":"me","title":"zsh","local":true})"));
}

TEST(TabRecord, Decoding) {
  const json base = json::parse(R"({"id":"t1","host":"web","user":"deploy","title":"web"})");
  const TabRecord plain{"t1", "web", "deploy", "web"};
  // Copies the plain record, applies one change and returns the copy, so a row states just its
  // difference from plain.
  const auto with = [&](auto change) {
    auto tab = plain;
    change(tab);
    return tab;
  };
  static const auto bad = std::unexpected(TabRecordError::badMember);
  static const auto missing = std::unexpected(TabRecordError::missingMember);
  // Null counts as missing for a required member but as absent for an optional one. Port must be a
  // JSON integer within int64: 9223372036854775807 passes, one more does not, and 22.0 is refused
  // although its value is whole. The +02:00 row names the same instant as kClosed, since 10:53:37
  // there is 08:53:37 in UTC. Unknown keys are ignored and key case matters, so "Title" changes
  // nothing.
  const struct {
    const char* key;
    const char* value;  // nullptr: the key is removed
    std::expected<TabRecord, TabRecordError> expected;
  } rows[] = {
      {"title", nullptr, missing},
      {"id", nullptr, missing},
      {"title", "null", missing},
      {"host", "5", bad},
      {"user", "[\"deploy\"]", bad},
      {"title", "false", bad},
      {"port", "\"22\"", bad},
      {"port", "null", plain},
      {"port", "22", with([](TabRecord& t) { t.port = 22; })},
      {"port", "-9223372036854775808", with([](TabRecord& t) { t.port = INT64_MIN; })},
      {"port", "9223372036854775807", with([](TabRecord& t) { t.port = INT64_MAX; })},
      {"port", "9223372036854775808", bad},
      {"port", "-9223372036854775809", bad},
      {"port", "1.5", bad},
      {"port", "22.0", bad},
      {"port", "1e30", bad},
      {"port", "true", bad},
      {"cwd", "null", plain},
      {"cwd", "\"/home/deploy\"", with([](TabRecord& t) { t.cwd = "/home/deploy"; })},
      {"cwd", "\"\"", with([](TabRecord& t) { t.cwd = ""; })},
      {"cwd", "7", bad},
      {"closedAt", "null", plain},
      {"closedAt", "\"2026-12-16T08:53:37.123456789Z\"",
       with([](TabRecord& t) { t.closedAt = kClosed; })},
      {"closedAt", "\"2026-12-16T10:53:37.123456789+02:00\"",
       with([](TabRecord& t) { t.closedAt = kClosed; })},
      {"closedAt", "\"yesterday\"", bad},
      {"closedAt", "1797411217.123", bad},
      {"closedAt", "{}", bad},
      {"local", "null", plain},
      {"local", "true", with([](TabRecord& t) { t.local = true; })},
      {"local", "false", with([](TabRecord& t) { t.local = false; })},
      {"local", "\"true\"", bad},
      {"local", "1", bad},
      {"extra", "{\"any\": [1, null]}", plain},
      {"Title", "\"ignored\"", plain},
  };
  for (const auto& row : rows) {
    // The null check must come first, because appending a null char pointer to a string is
    // undefined.
    SCOPED_TRACE(std::string(row.key) + " = " + (row.value ? row.value : "(missing)"));
    // A fresh copy for each row keeps one row's change out of the next.
    json object = base;
    if (row.value == nullptr)
      object.erase(row.key);
    else
      object[row.key] = json::parse(row.value);
    EXPECT_EQ(decodeTabRecord(object), row.expected);
  }
  // Valid JSON that is not an object has its own error, even an array that wraps a usable-looking
  // object.
  for (const char* text : {"[]", "null", "\"t1\"", "1", "[{\"id\":\"t1\"}]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decodeTabRecord(json::parse(text)), std::unexpected(TabRecordError::notObject));
  }
  for (auto error :
       {TabRecordError::notObject, TabRecordError::missingMember, TabRecordError::badMember}) {
    EXPECT_FALSE(describe(error).empty());
  }
}

// Through the JSON text as the application stores it, any record comes back equal.
TEST(TabRecord, RandomRecordsRoundTrip) {
  // The fixed seed makes the engine yield the same sequence on each run, so a failure can be
  // reproduced.
  std::mt19937_64 random(1610);
  for (int i = 0; i < 3000; ++i) {
    TabRecord tab{test::randomText(random), test::randomText(random), test::randomText(random),
                  test::randomText(random)};
    if (test::randomBool(random)) tab.port = test::randomInteger(random);
    if (test::randomBool(random)) tab.cwd = test::randomText(random, 30);
    if (test::randomBool(random))
      tab.closedAt = PointInTime::TimePoint{nanoseconds{test::randomInteger(random)}};
    // Two draws: the first decides whether the member is present, the second its value, so a
    // present false is covered too.
    if (test::randomBool(random)) tab.local = test::randomBool(random);
    const json written = toJSON(tab);
    // Four required members plus one for each optional that is set. A record with a port and local
    // = false must have 6, as the test is on presence.
    ASSERT_EQ(written.size(), 4u + (tab.port ? 1 : 0) + (tab.cwd ? 1 : 0) + (tab.closedAt ? 1 : 0) +
                                  (tab.local ? 1 : 0));
    const auto text = written.dump();
    ASSERT_EQ(decodeTabRecord(json::parse(text)), tab) << text;
  }
}

}  // namespace
}  // namespace vesk
