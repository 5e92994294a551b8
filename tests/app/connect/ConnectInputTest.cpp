// The person's keys in vesk connect: the escapes at the start of a line, and focus reports.

#include "app/connect/ConnectTestSupport.hpp"
#include "connect/ConnectInput.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::app {
namespace {

using test_connect::bytes;
using test_connect::text;

TEST(ConnectInputTest, EscapesOnlyAtTheStartOfALine) {
  struct Case {
    const char* typed;
    const char* sent;
    bool quit;
    bool help;
  };
  const Case cases[] = {
      {"~.", "", true, false},
      {"ls\r~.", "ls\r", true, false},
      {"ls\n~.rest", "ls\n", true, false},
      {"a~.", "a~.", false, false},
      {"~~", "~", false, false},
      {"~~.", "~.", false, false},
      {"~?", "", false, true},
      {"~?~.", "", true, true},
      {"~x", "~x", false, false},
      {"\r~~\r~.", "\r~\r", true, false},
  };
  for (const auto& c : cases) {
    // Whole, and byte by byte: a tilde at the end of a read waits for the next byte.
    for (const bool split : {false, true}) {
      ConnectInput input;
      std::string sent;
      bool quit = false;
      bool help = false;
      const std::string typed = c.typed;
      for (std::size_t i = 0; i < typed.size() && !quit; i += split ? 1 : typed.size()) {
        const auto r = input.feed(bytes(typed.substr(i, split ? 1 : typed.size())));
        sent += text(r.send);
        quit = r.quit;
        help = help || r.help;
      }
      EXPECT_EQ(sent, c.sent) << c.typed << " split " << split;
      EXPECT_EQ(quit, c.quit) << c.typed << " split " << split;
      EXPECT_EQ(help, c.help) << c.typed << " split " << split;
    }
  }
}

TEST(ConnectInputTest, FocusReportsAreTakenOutUnlessTheRemoteAskedForThem) {
  ConnectInput input;
  auto r = input.feed(bytes("a\x1b[Ib\x1b[O"));
  EXPECT_EQ(text(r.send), "ab");
  EXPECT_EQ(r.focus, false);
  r = input.feed(bytes("\x1b[I"), true);
  EXPECT_EQ(text(r.send), "\x1b[I");
  EXPECT_EQ(r.focus, true);
  // The Escape key and other sequences pass.
  r = input.feed(bytes("\x1b"));
  EXPECT_EQ(text(r.send), "\x1b");
  EXPECT_FALSE(r.focus);
}

}  // namespace
}  // namespace vesk::app
