/*
 * Checks how a hyperlink payload, "8;params;URI", is split into an optional id and a URI. The
 * first test covers the frame, including payloads that close a link and those that are not
 * hyperlinks at all; the second varies only the parameters.
 */
#include <vesk/protocol/OSC8.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace vesk::OSC8 {
// Must stay in Anchor's namespace, where GoogleTest looks it up.
void PrintTo(const Anchor& anchor, std::ostream* os) {
  *os << "{uri \"" << anchor.uri << "\", id " << (anchor.id ? "\"" + *anchor.id + "\"" : "none")
      << "}";
}
}  // namespace vesk::OSC8

namespace vesk {
namespace {

struct Row {
  std::string payload;
  std::optional<OSC8::Anchor> expected;
};

// Empty URI and no id.
const OSC8::Anchor kClose{};

TEST(OSC8, ParsesAnchors) {
  const Row rows[] = {
      {"8;;https://example.com/a", OSC8::Anchor{"https://example.com/a", std::nullopt}},
      {"8;;", kClose},
      {"8", kClose},
      {"8;id=42;file:///tmp/x", OSC8::Anchor{"file:///tmp/x", "42"}},
      {"8;id=42;", OSC8::Anchor{"", "42"}},
      // Only the first ";" after the parameters separates; the URI is kept verbatim.
      {"8;id=1;U;V", OSC8::Anchor{"U;V", "1"}},
      {"8;;  https://x/%20 ", OSC8::Anchor{"  https://x/%20 ", std::nullopt}},
      // Parameters without a second ";" close the link, whatever they say.
      {"8;id=1", kClose},
      {"8;https://example.com", kClose},
      // Not hyperlinks.
      {"80;U", std::nullopt},
      {"7;U", std::nullopt},
      {"8:;U", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const auto anchor = OSC8::parse(row.payload);
    EXPECT_EQ(anchor, row.expected);
    // Closing depends on the URI alone: "8;id=42;" has an id and still closes.
    if (anchor) {
      EXPECT_EQ(anchor->isClose(), anchor->uri.empty());
    }
  }
}

TEST(OSC8, TakesTheFirstNonEmptyIdParameter) {
  // Parameters are split at ":" and each at its first "=", so "id=a=b" gives "a=b". An empty id is
  // passed over for a later one.
  const struct {
    std::string params;
    std::optional<std::string> id;
  } rows[] = {
      {"id=42", "42"},
      {"foo=1:id=a-b", "a-b"},
      {"id=a=b", "a=b"},
      {"id==", "="},
      {"::id=x::", "x"},
      {"id=first:id=second", "first"},
      {"id=:id=second", "second"},
      {"id:id=second", "second"},
      {"", std::nullopt},
      {"id=", std::nullopt},
      {"id", std::nullopt},
      {"ID=7", std::nullopt},
      {"=id", std::nullopt},
      {"xid=1:idx=2", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.params);
    const auto anchor = OSC8::parse("8;" + row.params + ";https://x");
    // Must be fatal, since the next lines dereference the optional.
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->uri, "https://x");
    EXPECT_EQ(anchor->id, row.id);
  }
}

}  // namespace
}  // namespace vesk
