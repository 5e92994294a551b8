#include <vesk/protocol/OSC7.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vesk::OSC7 {
void PrintTo(const CWD& cwd, std::ostream* os) {
  *os << "{host \"" << cwd.host << "\", path \"" << cwd.path << "\"}";
}
}  // namespace vesk::OSC7

namespace vesk {
namespace {

using namespace std::string_literals;

struct Row {
  std::string payload;
  std::optional<OSC7::CWD> expected;
};

TEST(OSC7, ParsesReportsAndRefusesEverythingElse) {
  const Row rows[] = {
      {"7;file://box/home/u%20x/src", OSC7::CWD{"box", "/home/u x/src"}},
      {"7;file:///tmp", OSC7::CWD{"", "/tmp"}},
      {"7;file://box/", OSC7::CWD{"box", "/"}},
      {"7;file://box/a+b", OSC7::CWD{"box", "/a+b"}},
      // The host is kept as written: a port, or escapes, stay.
      {"7;file://box.lan:22/srv", OSC7::CWD{"box.lan:22", "/srv"}},
      {"7;file://b%20x/srv", OSC7::CWD{"b%20x", "/srv"}},
      // Query and fragment characters are part of the path.
      {"7;file://box/a?b#c", OSC7::CWD{"box", "/a?b#c"}},
      // Either case of hex digit; an escaped slash is just a byte of the path.
      {"7;file://box/a%2fb%2Fc", OSC7::CWD{"box", "/a/b/c"}},
      {"7;file://box/%C3%A9t%c3%a9", OSC7::CWD{"box", "/été"}},
      {"7;file://box/日本/é", OSC7::CWD{"box", "/日本/é"}},
      {"7;file://box/%25", OSC7::CWD{"box", "/%"}},
      // Not reports at all.
      {"7;file://box", std::nullopt},
      {"7;file://", std::nullopt},
      {"7;FILE://box/tmp", std::nullopt},
      {"7;file:/tmp", std::nullopt},
      {"7;http://box/tmp", std::nullopt},
      {"8;;file:///tmp", std::nullopt},
      {" 7;file:///tmp", std::nullopt},
      {"7", std::nullopt},
      {"", std::nullopt},
      // Broken escapes.
      {"7;file://box/a%zz", std::nullopt},
      {"7;file://box/a%2", std::nullopt},
      {"7;file://box/a%", std::nullopt},
      {"7;file://box/a%g0", std::nullopt},
      // Decoded bytes that are not UTF-8: a lone lead byte, a stray continuation byte,
      // an overlong slash, a surrogate, a raw invalid byte.
      {"7;file://box/%C3", std::nullopt},
      {"7;file://box/%A9", std::nullopt},
      {"7;file://box/%C0%AF", std::nullopt},
      {"7;file://box/%ED%A0%80", std::nullopt},
      {"7;file://box/\xff", std::nullopt},
      // A NUL would cut the path short in every file operation that uses it.
      {"7;file://box/tmp%00/x", std::nullopt},
      {"7;file://box/tmp%00", std::nullopt},
      {"7;file://box/tmp\0/x"s, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    EXPECT_EQ(OSC7::parse(row.payload), row.expected);
  }
}

}  // namespace
}  // namespace vesk
