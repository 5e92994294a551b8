// The agent awareness of vesk connect on its own: escapes found across chunks, turns made
// tasks, and the signals the person sees.

#include "app/connect/ConnectTestSupport.hpp"
#include "connect/ConnectAwareness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using test_connect::bytes;
using test_connect::text;

TEST(ConnectAwarenessTest, OutputEscapesAcrossChunks) {
  const std::string stream =
      "x\x1b]7;file://box/tmp/a\x07y\x1b]2;title\x1b\\\x1b[?1004h\x1b]0;t2\x1b[?1004l";
  for (const std::size_t step : {std::size_t(1), std::size_t(3), stream.size()}) {
    OutputEscapes escapes;
    std::vector<std::string> payloads;
    std::vector<bool> switches;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      auto found = escapes.feed(bytes(stream.substr(i, step)));
      payloads.insert(payloads.end(), found.payloads.begin(), found.payloads.end());
      if (found.focusReporting) switches.push_back(*found.focusReporting);
    }
    // The title cut short by a CSI is not a payload.
    EXPECT_EQ(payloads, (std::vector<std::string>{"7;file://box/tmp/a", "2;title"})) << step;
    EXPECT_FALSE(switches.empty());
    EXPECT_EQ(switches.back(), false) << step;
  }
  OutputEscapes escapes;
  const auto found = escapes.feed(bytes("\x1b]" + std::string(5000, 'a') + "\x07\x1b]9;ok\x07"));
  EXPECT_EQ(found.payloads, std::vector<std::string>{"9;ok"});
}

// The alternate screen switches (to give the terminal back clean) and vesk's own markers
// (to tell a reconnect's shell), found across chunks; the markers never reach the screen.
TEST(ConnectAwarenessTest, AlternateScreenAndReportsAcrossChunks) {
  const std::string stream =
      "a\x1b[?1049h\x1b]9999;PelorandVesk=123\x07"
      "b\x1b[?1;1047l" +
      std::string("\x1b[?47h\x1b[?25;1049lc\x1b[?1004;47hd");
  for (const std::size_t step : {std::size_t(1), std::size_t(4), stream.size()}) {
    SessionAwareness awareness;
    std::string screen;
    std::vector<bool> switches;
    std::vector<std::string> reports;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      const auto out = awareness.feed(bytes(stream.substr(i, step)), 0, {});
      screen += text(out.screen);
      if (out.alternateScreen) switches.push_back(*out.alternateScreen);
      reports.insert(reports.end(), out.reports.begin(), out.reports.end());
    }
    EXPECT_EQ(reports, std::vector<std::string>{"123"}) << step;
    EXPECT_EQ(screen.find("9999"), std::string::npos) << step;
    EXPECT_TRUE(awareness.remoteWantsFocus()) << step;
    if (step == stream.size()) {
      EXPECT_EQ(switches, std::vector<bool>{true}) << "the last switch of the chunk";
    } else {
      EXPECT_FALSE(switches.empty());
      EXPECT_TRUE(switches.back()) << step;
    }
  }
  SessionAwareness awareness;
  EXPECT_EQ(awareness.feed(bytes("\x1b[?1049l"), 0, {}).alternateScreen, false);
  EXPECT_FALSE(awareness.feed(bytes("\x1b[?10490h\x1b[1049h"), 0, {}).alternateScreen);
}

// Inside tmux or screen, the notifications are wrapped so the outer terminal gets them.
TEST(ConnectAwarenessTest, NotificationsPassThroughAMultiplexer) {
  const std::string osc = "\x1b]9;claude: finished\x07";
  EXPECT_EQ(forOuterTerminal(osc, Multiplexer::none), osc);
  EXPECT_EQ(forOuterTerminal(osc, Multiplexer::tmux),
            "\x1bPtmux;\x1b\x1b]9;claude: finished\x07\x1b\\");
  EXPECT_EQ(forOuterTerminal(osc, Multiplexer::screen), "\x1bP\x1b]9;claude: finished\x07\x1b\\");
  SessionAwareness awareness({}, 20, 10, Multiplexer::tmux);
  const auto now = std::chrono::system_clock::now();
  const auto out = text(awareness.feed(bytes("\x1b]9999;PelorandAgent=done\x07"), 5.0, now).screen);
  EXPECT_NE(out.find("\x1bPtmux;\x1b\x1b]9;agent: finished\x07\x1b\\"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1bPtmux;\x1b\x1b]777;notify;agent;finished\x07\x1b\\"), std::string::npos);
  // The title and the bell are the multiplexer's own to show.
  EXPECT_TRUE(out.starts_with("\x1b]2;agent: finished\x07")) << out;
  EXPECT_TRUE(out.ends_with("\x07")) << out;
}

TEST(ConnectAwarenessTest, Base64AndLabels) {
  EXPECT_EQ(decodeBase64("Zml4IGl0"), "fix it");
  EXPECT_EQ(decodeBase64("Zm8="), "fo");
  EXPECT_EQ(decodeBase64(""), "");
  EXPECT_FALSE(decodeBase64("Zm8*"));
  EXPECT_FALSE(decodeBase64("Z"));
}

std::string marker(std::string_view body) {
  return "\x1b]9999;Pelorand" + std::string(body) + "\x07";
}

TEST(ConnectAwarenessTest, ATurnBecomesATaskAndTheSignalsShowWhileUnfocused) {
  SessionAwareness awareness({}, 20);
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::string stream = "Welcome to Claude Code\r\n" + marker("Agent=active") +
                             "\x1b]1337;vesk-prompt=Zml4IHRoZSBidWc=\x07working\r\n";
  std::string screen;
  bool changed = false;
  // Byte by byte: the marker and the prompt report arrive cut at every point.
  for (std::size_t i = 0; i < stream.size(); ++i) {
    auto out = awareness.feed(bytes(stream.substr(i, 1)), 1.0, t0);
    screen += text(out.screen);
    changed = changed || out.timelineChanged;
  }
  EXPECT_TRUE(changed);
  EXPECT_EQ(screen.find("9999"), std::string::npos);
  EXPECT_NE(screen.find("working"), std::string::npos);
  ASSERT_EQ(awareness.timeline().size(), 1u);
  EXPECT_EQ(awareness.timeline()[0].prompt, "fix the bug");
  EXPECT_TRUE(awareness.timeline()[0].isRunning());
  EXPECT_EQ(awareness.agent(), AgentDetector::Kind::claudeCode);

  auto done = awareness.feed(bytes(marker("Agent=done") + "$ "), 5.0, t0 + 65s);
  EXPECT_TRUE(done.timelineChanged);
  EXPECT_EQ(text(done.screen),
            "$ \x1b]2;claude: finished\x07\x1b]9;claude: finished\x07"
            "\x1b]777;notify;claude;finished\x07\x07");
  EXPECT_EQ(awareness.timeline()[0].duration(), 65.0);
  // Typing takes the title back; there was no remote title, so the stacked one returns.
  EXPECT_EQ(text(awareness.userTyped()), "\x1b[23;0t\x1b[22;0t");
  EXPECT_TRUE(awareness.userTyped().empty());

  // Within the debounce time only the title; while focused nothing.
  auto input = awareness.feed(bytes(marker("Agent=input")), 6.0, t0 + 66s);
  EXPECT_EQ(text(input.screen),
            "\x1b]2;claude: needs input\x07\x1b]9;claude: needs input\x07"
            "\x1b]777;notify;claude;needs input\x07\x07");
  auto again = awareness.feed(bytes(marker("Agent=done")), 7.0, t0 + 67s);
  EXPECT_EQ(text(again.screen), "\x1b]2;claude: finished\x07");
  awareness.feed(bytes("\x1b]2;remote title\x07"), 7.5, t0 + 67s);
  EXPECT_EQ(text(awareness.setFocused(true)), "\x1b]2;remote title\x07");
  auto watched =
      awareness.feed(bytes(marker("Agent=active") + marker("Agent=done")), 60.0, t0 + 120s);
  EXPECT_TRUE(watched.screen.empty());
  EXPECT_EQ(awareness.timeline().size(), 2u);
  EXPECT_EQ(awareness.timeline()[1].prompt, "");
}

TEST(ConnectAwarenessTest, FocusReportingStaysOnWhenTheRemoteSwitchesItOff) {
  SessionAwareness awareness;
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(text(awareness.feed(bytes("\x1b[?1004h"), 0, now).screen), "\x1b[?1004h");
  EXPECT_TRUE(awareness.remoteWantsFocus());
  EXPECT_EQ(text(awareness.feed(bytes("\x1b[?1004l"), 0, now).screen), "\x1b[?1004l\x1b[?1004h");
  EXPECT_FALSE(awareness.remoteWantsFocus());
}

}  // namespace
}  // namespace vesk::app
