/*
 * Checks how a settings record becomes JSON and is read back, above all how tolerant the reader
 * is: anything but an object is an error, while a wrong or missing field takes its default. A
 * table of fields, each with its key, kind and reset, is crossed with the wrong values for that
 * kind, so one loop covers all the pairs. The record from custom() differs from the defaults,
 * which makes a fallback visible. The last test sends random records through JSON text.
 */
#include "support/RecordsRandom.hpp"
#include <vesk/core/AppSettings.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <random>
#include <set>

namespace vesk {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// AppSettings itself; inside the unnamed namespace it would not be found. Failures then show the
// record as JSON.
void PrintTo(const AppSettings& s, std::ostream* out) { *out << toJSON(s).dump(); }

namespace {

using json = nlohmann::json;

// A record in which every field differs from its default.
AppSettings custom() {
  // If a field had its default here, the fallback test could not tell a reset from a kept value.
  // With backstopDays at -3, a reader that falls back to 7 shows up. A new field needs a value
  // here and an entry in fields().
  AppSettings s;
  s.graceHours = 5;
  s.backstopDays = -3;
  s.fontSizePt = 18;
  s.theme = "Solarized ☀";
  s.scrollLock = false;
  s.editorChoices = {{"md", "vim"}, {"swift", "Xcode"}};
  s.diagnostics = 2;
  s.soundOnAgentDone = false;
  s.connectSpacingMs = 0;
  s.agentGatewayEnabled = true;
  s.mcpOfferDeclined = true;
  s.keepAgentHistoryOnDisk = true;
  s.scrollbackLines = 1'000'000;
  return s;
}

// Each field: its key, what a wrong value is for it, and how to reset it to its default.
enum class Kind { integer, boolean, text, map };
struct Field {
  const char* key;
  Kind kind;
  std::function<void(AppSettings&)> reset;
};

const std::vector<Field>& fields() {
  // Static, so the lambdas below can use it without capturing it and it outlives the calls to
  // them.
  static const AppSettings d;
  static const std::vector<Field> all = {
      {"graceHours", Kind::integer, [](AppSettings& s) { s.graceHours = d.graceHours; }},
      {"backstopDays", Kind::integer, [](AppSettings& s) { s.backstopDays = d.backstopDays; }},
      {"fontSizePt", Kind::integer, [](AppSettings& s) { s.fontSizePt = d.fontSizePt; }},
      {"theme", Kind::text, [](AppSettings& s) { s.theme = d.theme; }},
      {"scrollLock", Kind::boolean, [](AppSettings& s) { s.scrollLock = d.scrollLock; }},
      {"editorChoices", Kind::map, [](AppSettings& s) { s.editorChoices = d.editorChoices; }},
      {"diagnostics", Kind::integer, [](AppSettings& s) { s.diagnostics = d.diagnostics; }},
      {"soundOnAgentDone", Kind::boolean,
       [](AppSettings& s) { s.soundOnAgentDone = d.soundOnAgentDone; }},
      {"connectSpacingMs", Kind::integer,
       [](AppSettings& s) { s.connectSpacingMs = d.connectSpacingMs; }},
      {"agentGatewayEnabled", Kind::boolean,
       [](AppSettings& s) { s.agentGatewayEnabled = d.agentGatewayEnabled; }},
      {"mcpOfferDeclined", Kind::boolean,
       [](AppSettings& s) { s.mcpOfferDeclined = d.mcpOfferDeclined; }},
      {"keepAgentHistoryOnDisk", Kind::boolean,
       [](AppSettings& s) { s.keepAgentHistoryOnDisk = d.keepAgentHistoryOnDisk; }},
      {"scrollbackLines", Kind::integer,
       [](AppSettings& s) { s.scrollbackLines = d.scrollbackLines; }},
  };
  return all;
}

// Each text is valid JSON, so the refusal has to come from the settings reader and not from the
// parser.
std::vector<std::string> wrongValues(Kind kind) {
  switch (kind) {
    case Kind::integer:
      // A number written with a fraction or an exponent is refused even when its value is whole,
      // as with 14.0 and 1e2. 9223372036854775808 and -9223372036854775809 lie one step outside
      // the signed 64-bit range; they must fall back and not wrap around.
      return {"\"14\"",
              "1.5",
              "14.0",
              "1e30",
              "1e2",
              "9223372036854775808",
              "18446744073709551615",
              "-9223372036854775809",
              "true",
              "[]",
              "{}"};
    case Kind::boolean:
      // The numbers 1 and 0 do not stand for true and false.
      return {"1", "0", "\"true\"", "[]", "{}", "0.0"};
    case Kind::text:
      return {"5", "true", "[]", "{}", "[\"x\"]"};
    case Kind::map:
      // One value that is not a string spoils the whole map: with "txt" set to null, the valid
      // "md" entry is dropped too and the default map is used.
      return {"\"vim\"",
              "[]",
              "[[\"md\", \"vim\"]]",
              "{\"md\": 1}",
              "{\"md\": \"vim\", \"txt\": null}",
              "{\"md\": {\"a\": \"b\"}}",
              "7"};
  }
  // Reached only by a value outside the enum, since each named kind returns above.
  return {};
}

TEST(AppSettings, DefaultsAndTheirExactJSON) {
  EXPECT_EQ(AppSettings::defaultTheme, "Pelorand");
  // Spelled out by hand and not taken from the code, so a changed default or key name fails here.
  // Settings already stored depend on both.
  const json expected = json::parse(R"({
    "graceHours": 1, "backstopDays": 7, "fontSizePt": 13, "theme": "Pelorand",
    "scrollLock": true, "editorChoices": {}, "diagnostics": 0, "soundOnAgentDone": true,
    "connectSpacingMs": 500, "agentGatewayEnabled": false, "mcpOfferDeclined": false,
    "keepAgentHistoryOnDisk": false, "scrollbackLines": 10000})");
  EXPECT_EQ(toJSON(AppSettings{}), expected);
  // An empty object is a record with all its fields missing, so it reads as the defaults.
  EXPECT_EQ(decodeAppSettings(json::object()), AppSettings{});
  EXPECT_EQ(decodeAppSettings(expected), AppSettings{});
}

TEST(AppSettings, WritesExactlyTheThirteenKeys) {
  std::set<std::string> keys;
  for (const auto& field : fields()) keys.insert(field.key);
  // The keys are gathered in a set, so a key listed twice in fields() would make the count fall
  // short.
  ASSERT_EQ(keys.size(), 13u);
  // The default record is included to show that a field is written even when it holds its default.
  for (const auto& record : {AppSettings{}, custom()}) {
    std::set<std::string> written;
    // items() only refers to the object, so the object needs a name that lives through the loop.
    const json object = toJSON(record);
    for (const auto& [key, value] : object.items()) written.insert(key);
    EXPECT_EQ(written, keys);
  }
  EXPECT_EQ(toJSON(custom())["editorChoices"], json::parse(R"({"md":"vim","swift":"Xcode"})"));
}

// Every field falls back on its own: each wrong, null or missing value resets only that
// field and keeps every other stored value.
TEST(AppSettings, EachFieldFallsBackOnItsOwn) {
  const json stored = toJSON(custom());
  // The loop below changes one field of this stored form at a time, which proves something only if
  // the unchanged form reads back in full.
  ASSERT_EQ(decodeAppSettings(stored), custom());
  for (const auto& field : fields()) {
    auto expected = custom();
    // The expected record is custom() with this one field at its default. For graceHours set to
    // 1.5, that means graceHours 1, while theme stays "Solarized ☀" and the others keep their
    // values too.
    field.reset(expected);
    auto values = wrongValues(field.kind);
    // Wrong for each kind, so it is added here and not repeated in the lists.
    values.push_back("null");
    values.push_back("");  // missing
    for (const auto& text : values) {
      SCOPED_TRACE(std::string(field.key) + " = " + (text.empty() ? "(missing)" : text));
      json object = stored;
      // An empty text is no JSON value, so it can serve as the mark for removing the key.
      if (text.empty())
        object.erase(field.key);
      else
        object[field.key] = json::parse(text);
      EXPECT_EQ(decodeAppSettings(object), expected);
    }
  }
}

TEST(AppSettings, NumbersAreTakenAsStored) {
  // The reader checks type and 64-bit range but does not clamp: both ends of the range, a zero
  // font size, negative counts and an empty theme come through unchanged. An empty string is also
  // a valid key in the map.
  const auto decoded = decodeAppSettings(json::parse(R"({
    "graceHours": -9223372036854775808, "backstopDays": 9223372036854775807,
    "fontSizePt": 0, "scrollbackLines": -1, "connectSpacingMs": -500,
    "editorChoices": {"": "", "md": "vim"}, "theme": ""})"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->graceHours, INT64_MIN);
  EXPECT_EQ(decoded->backstopDays, INT64_MAX);
  EXPECT_EQ(decoded->fontSizePt, 0);
  EXPECT_EQ(decoded->scrollbackLines, -1);
  EXPECT_EQ(decoded->connectSpacingMs, -500);
  EXPECT_EQ(decoded->theme, "");
  EXPECT_EQ(decoded->editorChoices, (std::map<std::string, std::string>{{"", ""}, {"md", "vim"}}));
}

TEST(AppSettings, OnlyANonObjectFails) {
  // Null is no object either, and an object inside an array does not count.
  for (const char* text : {"[]", "null", "\"settings\"", "13", "true", "[{}]"}) {
    SCOPED_TRACE(text);
    // Equal only if decoding failed and did so with this error.
    EXPECT_EQ(decodeAppSettings(json::parse(text)), std::unexpected(AppSettingsError::notObject));
  }
  EXPECT_FALSE(describe(AppSettingsError::notObject).empty());
}

TEST(AppSettings, UnknownKeysAreIgnoredAndNotWritten) {
  // Keys are matched with their case, so "Theme" is an unknown key and leaves theme at its
  // default.
  const auto decoded =
      decodeAppSettings(json::parse(R"({"fontSizePt": 15, "future": [1, 2], "Theme": "x"})"));
  ASSERT_TRUE(decoded.has_value());
  auto expected = AppSettings{};
  expected.fontSizePt = 15;
  EXPECT_EQ(*decoded, expected);
  // What the reader does not know is lost when the record is written again.
  const auto written = toJSON(*decoded);
  EXPECT_FALSE(written.contains("future"));
  EXPECT_FALSE(written.contains("Theme"));
}

TEST(AppSettings, AffectsAppearance) {
  static const struct {
    const char* change;
    std::function<void(AppSettings&)> apply;
    bool affects;
  } rows[] = {
      {"nothing", [](AppSettings&) {}, false},
      {"fontSizePt", [](AppSettings& s) { s.fontSizePt = 14; }, true},
      {"theme", [](AppSettings& s) { s.theme = "Dark"; }, true},
      {"scrollbackLines", [](AppSettings& s) { s.scrollbackLines = 500; }, true},
      {"soundOnAgentDone", [](AppSettings& s) { s.soundOnAgentDone = false; }, false},
      {"agentGatewayEnabled", [](AppSettings& s) { s.agentGatewayEnabled = true; }, false},
      {"connectSpacingMs", [](AppSettings& s) { s.connectSpacingMs = 10; }, false},
      {"scrollLock", [](AppSettings& s) { s.scrollLock = false; }, false},
      {"editorChoices", [](AppSettings& s) { s.editorChoices["md"] = "vim"; }, false},
      {"every field but the three",
       [](AppSettings& s) {
         // Takes each value from custom(), then puts back the three that affect appearance. If any
         // other field counted, this row would report a change.
         const auto keep = s;
         s = custom();
         s.fontSizePt = keep.fontSizePt;
         s.theme = keep.theme;
         s.scrollbackLines = keep.scrollbackLines;
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    AppSettings changed;
    row.apply(changed);
    EXPECT_EQ(changed.affectsAppearance(AppSettings{}), row.affects);
    // The answer must not depend on which of the two records is asked.
    EXPECT_EQ(AppSettings{}.affectsAppearance(changed), row.affects);
  }
}

// Through the JSON text as the application stores it, any record comes back equal.
TEST(AppSettings, RandomRecordsRoundTrip) {
  // The fixed seed gives the same engine sequence on each run, so a failure can be repeated.
  std::mt19937_64 random(1016);
  for (int i = 0; i < 3000; ++i) {
    AppSettings s;
    s.graceHours = test::randomInteger(random);
    s.backstopDays = test::randomInteger(random);
    s.fontSizePt = test::randomInteger(random);
    s.theme = test::randomText(random);
    s.scrollLock = test::randomBool(random);
    // Makes zero to three insertions. The count is drawn once, when the loop starts, and a
    // repeated key overwrites the earlier entry, so the map may end up smaller.
    for (int n = std::uniform_int_distribution<int>(0, 3)(random); n > 0; --n)
      s.editorChoices[test::randomText(random, 4)] = test::randomText(random);
    s.diagnostics = test::randomInteger(random);
    s.soundOnAgentDone = test::randomBool(random);
    s.connectSpacingMs = test::randomInteger(random);
    s.agentGatewayEnabled = test::randomBool(random);
    s.mcpOfferDeclined = test::randomBool(random);
    s.keepAgentHistoryOnDisk = test::randomBool(random);
    s.scrollbackLines = test::randomInteger(random);
    // Kept in a variable so that the failing record can be printed as the text that was read.
    const auto text = toJSON(s).dump();
    ASSERT_EQ(decodeAppSettings(json::parse(text)), s) << text;
  }
}

}  // namespace
}  // namespace vesk
