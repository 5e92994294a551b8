/*
 * Checks a stream parser that cuts control markers out of terminal output and turns markers,
 * visible bytes and caller-supplied times into activity events. The stateless scan and its helpers
 * are tested first with tables of raw bytes. Scenario tables then feed timed chunks to one monitor
 * and compare the events of each chunk as well as the state left at the end. The last tests cut
 * streams at fixed and random places and compare the result with an uncut run or with a slow
 * reference scan, so bytes held back between calls must not change what is recognised.
 */
#include <vesk/core/AgentActivityMonitor.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {
namespace {

using Event = AgentActivityMonitor::Event;
using Activity = AgentActivityMonitor::Activity;

// An owned string, so that the tests can concatenate it and take substrings. It is 15 bytes long:
// ESC, a bracket, four digits, a semicolon and eight letters.
const std::string kPrefix(AgentActivityMonitor::markerPrefix);

// Conversion to an unsigned byte works modulo 256, so a char written as \xff becomes 255 whether
// or not char is signed on the platform.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Builds prefix, body and terminator. BEL adds one byte and ESC backslash two, so the body
// Agent=done gives 26 or 27 bytes in total; the tests that cut markers rely on both lengths.
std::string marker(std::string_view body, bool bel = true) {
  return kPrefix + std::string(body) + (bel ? "\a" : "\x1b\\");
}

std::vector<Event> feed(AgentActivityMonitor& monitor, std::string_view text, double at) {
  return monitor.feed(bytesOf(text), at);
}

// Expected events are compared by value, with their numbers included. A wrong span or exit code
// therefore fails a test just as a wrong event type does.
const Event becameActive{Event::BecameActive{}};
const Event turnStarted{Event::AgentTurnStarted{}};
const Event needsInput{Event::NeedsInput{}};
Event finished(double idle) { return {Event::Finished{idle}}; }
Event commandFinished(std::int64_t code, double span) {
  return {Event::CommandFinished{code, span}};
}

// ---- scan and its helpers ----

TEST(AgentActivityMonitor, ScanSplitsMarkersCarryAndClean) {
  const std::string overlong = kPrefix + "0123456789abcdefg";  // 17 body bytes, no end
  // Apart from terminators and recognised prefixes, input bytes must turn up in one of the three
  // results: a complete marker's body in tokens, an undecided tail in carry, and the rest in
  // clean, in stream order.
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> tokens;
    std::string carry;
    std::string clean;
  };
  // In the row with a marker inside an over-long body, nine body bytes are followed by the ESC of
  // the inner marker. No terminator appears at body offsets 0 to 16, so only the outer prefix is
  // released as text and scanning resumes directly after it. That is how the inner Agent=done is
  // still found.
  const Row rows[] = {
      {"empty", "", {}, "", ""},
      {"plain text", "hello\r\n", {}, "", "hello\r\n"},
      {"BEL-terminated", "a" + marker("Agent=done") + "b", {"Agent=done"}, "", "ab"},
      {"ESC-backslash-terminated", marker("Agent=input", false) + "z", {"Agent=input"}, "", "z"},
      {"two markers",
       marker("Cmd=start") + "x" + marker("Cmd=end;2"),
       {"Cmd=start", "Cmd=end;2"},
       "",
       "x"},
      {"empty body", marker(""), {""}, "", ""},
      {"16-byte body", marker("0123456789abcdef"), {"0123456789abcdef"}, "", ""},
      {"ESC inside body", marker("a\x1bZb"), {"a\x1bZb"}, "", ""},
      {"first terminator ends it", marker("a") + "b\a", {"a"}, "", "b\a"},
      {"invalid UTF-8 replaced",
       marker("A\xff\xe2\x82"
              "B\xf0\x9f\x98\x80"),
       {"A\xEF\xBF\xBD\xEF\xBF\xBD"
        "B\xf0\x9f\x98\x80"},
       "",
       ""},
      {"tail is start of prefix", "out\x1b]99", {}, "\x1b]99", "out"},
      {"whole prefix, no body yet", "out" + kPrefix, {}, kPrefix, "out"},
      {"incomplete body", "out" + kPrefix + "Agent=", {}, kPrefix + "Agent=", "out"},
      {"body then lone ESC", kPrefix + "Agent=done\x1b", {}, kPrefix + "Agent=done\x1b", ""},
      {"16 bytes then lone ESC",
       kPrefix + "0123456789abcdef\x1b",
       {},
       kPrefix + "0123456789abcdef\x1b",
       ""},
      {"16 bytes then ESC and other byte is over-long",
       kPrefix + "0123456789abcdef\x1bX",
       {},
       "",
       kPrefix + "0123456789abcdef\x1bX"},
      {"over-long released", overlong + "\a tail", {}, "", overlong + "\a tail"},
      {"marker inside over-long body",
       kPrefix + "Agent=act" + marker("Agent=done") + "!",
       {"Agent=done"},
       "",
       kPrefix + "Agent=act!"},
      {"over-long, tail still held", overlong + "\x1b]9", {}, "\x1b]9", overlong},
      {"prefix case-sensitive", "\x1b]9999;pelorandX\a", {}, "", "\x1b]9999;pelorandX\a"},
  };
  // The trace names the failing row, since the byte strings alone are hard to tell apart in a
  // failure message.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = AgentActivityMonitor::scan(bytesOf(row.input));
    EXPECT_EQ(result.tokens, row.tokens);
    EXPECT_EQ(textOf(result.carry), row.carry);
    EXPECT_EQ(textOf(result.clean), row.clean);
  }
}

TEST(AgentActivityMonitor, SplitTrailingPartialPrefixHoldsLongestTail) {
  struct Row {
    std::string input;
    std::string clean;
    std::string carry;
  };
  // The held tail has to be a proper start of the prefix that reaches the end of the input. With
  // ESC ]99 ESC ]9 the second ESC breaks the first run, so just the last three bytes are held; two
  // ESC bytes in a row hold one.
  const Row rows[] = {
      {"", "", ""},
      {"abc", "abc", ""},
      {"abc\x1b", "abc", "\x1b"},
      {"\x1b]9999;Peloran", "", "\x1b]9999;Peloran"},      // 14 bytes: the most held
      {"x\x1b]9999;Pelorand", "x\x1b]9999;Pelorand", ""},  // a whole prefix is not a partial one
      {"\x1b]99\x1b]9", "\x1b]99", "\x1b]9"},
      {"\x1b]98", "\x1b]98", ""},
      {"\x1b\x1b", "\x1b", "\x1b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.input));
    const auto split = AgentActivityMonitor::splitTrailingPartialPrefix(bytesOf(row.input));
    EXPECT_EQ(textOf(split.clean), row.clean);
    EXPECT_EQ(textOf(split.carry), row.carry);
  }
}

TEST(AgentActivityMonitor, MeaningfulOutputIsAnyVisibleByte) {
  EXPECT_FALSE(AgentActivityMonitor::hasMeaningfulOutput(bytesOf("")));
  EXPECT_FALSE(AgentActivityMonitor::hasMeaningfulOutput(bytesOf(" \t\r\n\x1b\x7f\x07\x00")));
  // The counter is an int because an 8-bit one would wrap to 0 after 255 and the loop would not
  // end. All byte values are covered, so bytes from 0x80 up count as visible too.
  for (int b = 0; b < 256; ++b) {
    const Bytes one{static_cast<std::uint8_t>(b)};
    EXPECT_EQ(AgentActivityMonitor::hasMeaningfulOutput(one), b > 0x20 && b != 0x7F) << b;
  }
  // Escape sequences are not interpreted: the ESC itself does not count, but the bracket, digit
  // and letter after it are above 0x20 and do.
  EXPECT_TRUE(AgentActivityMonitor::hasMeaningfulOutput(bytesOf("   \x1b[0m")));
}

// ---- feed ----

struct Step {
  std::string bytes;
  // The time passed to feed for this chunk. Spans are differences between such times, so moving
  // one step changes the numbers expected in later ones.
  double at;
  // The complete ordered list for this chunk; an empty list asserts that the chunk reports
  // nothing.
  std::vector<Event> events;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  Activity state;
  // Empty means that no span may be available after the last step, which is different from a span
  // of zero.
  std::optional<double> lastFinishedSpan;
  // A command that lasts exactly this long is still reported; a shorter one is dropped without an
  // event.
  double minCommandDuration = 2.0;
};

// One monitor lives through all steps, so each step starts from the state, times and held-back
// bytes of the one before. State and span are checked after the last step alone, which means a
// value in between shows up only through events.
void run(const Scenario& scenario) {
  SCOPED_TRACE(scenario.name);
  AgentActivityMonitor monitor(scenario.minCommandDuration);
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = scenario.steps[i];
    EXPECT_EQ(feed(monitor, step.bytes, step.at), step.events);
  }
  EXPECT_EQ(monitor.state(), scenario.state);
  EXPECT_EQ(monitor.lastFinishedSpan(), scenario.lastFinishedSpan);
}

// Without any turn marker so far, visible output sets the start of a turn. After an active marker
// has been seen, output still switches to working but sets no start, so a done marker that follows
// such output leaves the span empty instead of keeping the old one.
TEST(AgentActivityMonitor, TurnsFromMarkersAndOutput) {
  // In the first scenario output arrives at 1 and 4, and done at 10. The event carries 10 - 4 = 6,
  // the time since the last output, while the stored span is 10 - 1 = 9, the whole turn. The
  // visible bytes in the done chunk must not count as newer output, or the 6 would become 0.
  const Scenario scenarios[] = {
      {"plain output starts work, done ends it",
       {{"$ claude\r\n", 1, {becameActive}},
        {"thinking...", 4, {}},
        {marker("Agent=done") + "\x1b[2K> ", 10, {finished(6)}}},
       Activity::idle,
       9.0},
      {"active and done in one chunk while idle; text after them causes nothing",
       {{marker("Agent=active") + "answer" + marker("Agent=done") + "redraw",
         5,
         {turnStarted, becameActive, finished(0)}},
        {"", 6, {}}},
       Activity::idle,
       0.0},
      {"done while idle, no output ever",
       {{marker("Agent=done"), 3, {finished(0)}}},
       Activity::idle,
       std::nullopt},
      {"ESC backslash works like BEL",
       {{marker("Agent=active", false), 1, {turnStarted, becameActive}},
        {marker("Agent=done", false), 3, {finished(2)}}},
       Activity::idle,
       2.0},
      {"active while working starts a turn without becameActive",
       {{"x", 1, {becameActive}}, {marker("Agent=active"), 2, {turnStarted}}},
       Activity::working,
       std::nullopt},
      {"blank, control, ESC and DEL bytes are not output",
       {{" \t\r\n\x1b\x7f\a", 1, {}}, {marker("Agent=done"), 5, {finished(0)}}},
       Activity::idle,
       std::nullopt},
      {"once anchored, plain output does not set the turn's start",
       {{marker("Agent=active"), 1, {turnStarted, becameActive}},
        {marker("Agent=done"), 2, {finished(1)}},
        {"later output", 5, {becameActive}},
        {marker("Agent=done"), 9, {finished(4)}}},
       Activity::idle,
       std::nullopt},
      {"a clock stepping back gives no negative span",
       {{marker("Agent=active"), 10, {turnStarted, becameActive}},
        {marker("Agent=done"), 4, {finished(0)}}},
       Activity::idle,
       0.0},
      {"markers only never count as output",
       {{marker("Cmd=start") + marker("whatever"), 1, {}}},
       Activity::idle,
       std::nullopt},
  };
  for (const Scenario& scenario : scenarios) run(scenario);
}

// An input marker leaves the monitor waiting until visible output in a later chunk, an active
// marker or a done marker ends the wait. Only the output case reports becameActive for it, and
// only once.
TEST(AgentActivityMonitor, NeedsInputAndResume) {
  // In the done scenario the turn starts at 1, the input marker comes at 2 and done at 6. The
  // expected 6 - 1 = 5 shows that the input marker does not restart the idle time.
  const Scenario scenarios[] = {
      {"output in a later chunk resumes once",
       {{marker("Agent=active"), 1, {turnStarted, becameActive}},
        {marker("Agent=input"), 2, {needsInput}},
        {"tool output", 3, {becameActive}},
        {"more", 4, {}}},
       Activity::working,
       std::nullopt},
      // The prompt that the agent draws arrives with the marker: not a resume.
      {"output in the marker's own chunk does not resume",
       {{marker("Agent=active"), 1, {turnStarted, becameActive}},
        {"\x1b[1m" + marker("Agent=input") + "Allow this command? [y/n]", 2, {needsInput}},
        {"\r\n", 3, {}},
        {"y\r\nrunning", 4, {becameActive}},
        {"more", 5, {}}},
       Activity::working,
       std::nullopt},
      {"output before the marker in its chunk does not resume either",
       {{"x", 1, {becameActive}},
        {"prompt" + marker("Agent=input"), 2, {needsInput}},
        {"y", 3, {becameActive}}},
       Activity::working,
       std::nullopt},
      {"while idle, the marker's chunk still starts work",
       {{marker("Agent=input") + "Trust this folder?", 1, {needsInput, becameActive}},
        {"1", 2, {becameActive}},
        {"2", 3, {}}},
       Activity::working,
       std::nullopt},
      {"an active marker resumes",
       {{marker("Agent=active"), 1, {turnStarted, becameActive}},
        {marker("Agent=input"), 2, {needsInput}},
        {marker("Agent=active"), 3, {turnStarted}},
        {"output", 4, {}}},
       Activity::working,
       std::nullopt},
      {"a done marker resumes",
       {{marker("Agent=active"), 1, {turnStarted, becameActive}},
        {marker("Agent=input"), 2, {needsInput}},
        {marker("Agent=done"), 6, {finished(5)}},
        {"output", 7, {becameActive}},
        {"more", 8, {}}},
       Activity::working,
       5.0},
      {"input then active in one chunk: the active marker resumes",
       {{"x", 1, {becameActive}},
        {marker("Agent=input") + marker("Agent=active") + "y", 2, {needsInput, turnStarted}},
        {"z", 3, {}}},
       Activity::working,
       std::nullopt},
  };
  for (const Scenario& scenario : scenarios) run(scenario);
}

// Command markers are timed apart from agent turns and leave the activity idle. An end closes the
// open command even when it is too short to report, so a second end finds no start and is ignored.
TEST(AgentActivityMonitor, ShellCommands) {
  // Exactly 12 - 10 = 2 meets the default minimum and is reported. With two starts at 0 and 10 and
  // an end at 13 the span is 3, not 13, because the later start replaces the earlier one.
  const Scenario scenarios[] = {
      {"exactly the shortest duration is reported",
       {{marker("Cmd=start"), 10, {}}, {marker("Cmd=end;3"), 12, {commandFinished(3, 2)}}},
       Activity::idle,
       2.0},
      {"shorter is not, and a following end is ignored",
       {{marker("Cmd=start"), 10, {}},
        {marker("Cmd=end;1"), 11, {}},
        {marker("Cmd=end;1"), 30, {}}},
       Activity::idle,
       std::nullopt},
      {"end without start", {{marker("Cmd=end;5"), 1, {}}}, Activity::idle, std::nullopt},
      {"a later start overwrites an unclosed one",
       {{marker("Cmd=start"), 0, {}},
        {marker("Cmd=start"), 10, {}},
        {marker("Cmd=end;0"), 13, {commandFinished(0, 3)}}},
       Activity::idle,
       3.0},
      {"a 16-byte body",
       {{marker("Cmd=start"), 0, {}},
        {marker("Cmd=end;12345678"), 5, {commandFinished(12345678, 5)}}},
       Activity::idle,
       5.0},
      {"command after a turn replaces the finished span",
       {{marker("Agent=active"), 0, {turnStarted, becameActive}},
        {marker("Agent=done") + marker("Cmd=start"), 4, {finished(4)}},
        {marker("Cmd=end"), 10, {commandFinished(0, 6)}}},
       Activity::idle,
       6.0},
  };
  for (const Scenario& scenario : scenarios) run(scenario);
}

// The status is the first non-empty field after a semicolon, and the whole field must be a decimal
// number with at most one sign. Hence ;;7 gives 7 and 1;2 gives 1, while 5x, a leading space or a
// missing field gives 0.
TEST(AgentActivityMonitor, ExitStatusOfCommandEnd) {
  struct Row {
    const char* body;
    std::int64_t exitCode;
  };
  const Row rows[] = {
      {"Cmd=end;127", 127}, {"Cmd=end;;7", 7},  {"Cmd=end;-1", -1},   {"Cmd=end", 0},
      {"Cmd=end;x", 0},     {"Cmd=end;+5", 5},  {"Cmd=end;5x", 0},    {"Cmd=end;;", 0},
      {"Cmd=end;-", 0},     {"Cmd=end;1;2", 1}, {"Cmd=endless;4", 4}, {"Cmd=end; 4", 0},
      {"Cmd=end;007", 7},   {"Cmd=end;--1", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    // With a minimum of 0 the span of 2 - 1 = 1 is reported, so each row yields an event whose
    // exit code can be checked.
    AgentActivityMonitor monitor(0);
    feed(monitor, marker("Cmd=start"), 1);
    EXPECT_EQ(feed(monitor, marker(row.body), 2), std::vector{commandFinished(row.exitCode, 1)});
  }
}

// A marker cut anywhere gives the events of the uncut marker, in the chunk completing it.
TEST(AgentActivityMonitor, MarkerCutAtEveryByte) {
  // The list mixes bodies that cause events with an unknown, an empty and a longest-allowed one.
  // Those cause none, yet must still be held back and removed as markers, not released as text.
  const char* bodies[] = {"Agent=active", "Agent=done", "Agent=input",     "Cmd=end;127",
                          "Agent=x",      "",           "0123456789abcdef"};
  for (const char* body : bodies) {
    for (const bool bel : {true, false}) {
      const std::string whole = marker(body, bel);
      // Starts with an open command and a pending input request, so that an end marker has
      // something to close and a turn marker has a wait to finish. Each cut gets its own copy,
      // since feeding changes the monitor.
      const auto fresh = [] {
        AgentActivityMonitor monitor(1.0);
        feed(monitor, marker("Cmd=start"), 0);
        feed(monitor, marker("Agent=input"), 0);
        return monitor;
      };
      // The uncut marker supplies both the expected events and the final monitor for the
      // comparisons below.
      AgentActivityMonitor reference = fresh();
      const auto expected = feed(reference, whole, 5);
      for (std::size_t cut = 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE(testing::PrintToString(whole) + " cut at " + std::to_string(cut));
        AgentActivityMonitor monitor = fresh();
        // The first piece comes at 4 and the rest at 5, the time of the uncut run. A span measured
        // from the first piece would be one too short: the command opened at 0 must last 5, not 4.
        EXPECT_THAT(feed(monitor, whole.substr(0, cut), 4), testing::IsEmpty());
        EXPECT_EQ(feed(monitor, whole.substr(cut), 5), expected);
        // Comparing whole monitors also catches differences that the events of this one marker do
        // not show.
        EXPECT_EQ(monitor, reference);
      }
      // And byte by byte: everything arrives with the last byte.
      AgentActivityMonitor monitor = fresh();
      // Stops one byte short of the end, because the last byte completes the marker and is fed
      // separately below.
      for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
        EXPECT_THAT(feed(monitor, whole.substr(i, 1), 4), testing::IsEmpty());
      }
      EXPECT_EQ(feed(monitor, whole.substr(whole.size() - 1), 5), expected);
    }
  }
}

TEST(AgentActivityMonitor, HeldBackPrefixIsReleasedAsOutput) {
  AgentActivityMonitor monitor(1.0);
  EXPECT_THAT(feed(monitor, kPrefix.substr(0, 4), 1), testing::IsEmpty());
  EXPECT_EQ(monitor.carriedByteCount(), 4u);
  // "]99" from the held-back bytes is visible even though the new chunk is only a line end.
  EXPECT_EQ(feed(monitor, "\r\n", 2), std::vector{becameActive});
  EXPECT_EQ(monitor.carriedByteCount(), 0u);
}

TEST(AgentActivityMonitor, OverLongMarkerIsNeverHeldBack) {
  AgentActivityMonitor monitor(1.0);
  // A hook killed mid-write, then a real marker within 17 bytes of the broken one.
  EXPECT_THAT(feed(monitor, kPrefix + "Agent=ac", 1), testing::IsEmpty());
  // Eight body bytes precede the new ESC, so the limit falls inside the second prefix and the
  // first one is released. Its text is visible output in the same chunk, yet becameActive is
  // expected only once, from the active marker.
  EXPECT_EQ(feed(monitor, marker("Agent=active"), 2), (std::vector{turnStarted, becameActive}));
  EXPECT_EQ(monitor.carriedByteCount(), 0u);

  AgentActivityMonitor other(1.0);
  // Twenty body bytes without a terminator can no longer become a marker, so they are released at
  // once as output instead of waiting for another chunk.
  EXPECT_EQ(feed(other, kPrefix + "0123456789abcdefghij", 1), std::vector{becameActive});
  EXPECT_EQ(other.carriedByteCount(), 0u);
}

TEST(AgentActivityMonitor, ResetDropsHeldBackBytesAndState) {
  AgentActivityMonitor monitor(3.0);
  const std::string done = marker("Agent=done");
  feed(monitor, marker("Agent=active") + marker("Cmd=start"), 1);
  // Ten bytes are fewer than the 15 of the prefix, so they are held back and the reset has
  // something to drop.
  EXPECT_THAT(feed(monitor, done.substr(0, 10), 2), testing::IsEmpty());
  monitor.reset();
  // The comparison is with a monitor built with the same minimum duration: a reset clears what the
  // stream caused but keeps the setting.
  EXPECT_EQ(monitor, AgentActivityMonitor(3.0));
  // The rest of the cut marker is now plain output.
  EXPECT_EQ(feed(monitor, done.substr(10), 3), std::vector{becameActive});
  // The command opened before the reset would have lasted 9 - 1 = 8, well above the minimum of 3.
  // No event here means that its start was forgotten.
  EXPECT_THAT(feed(monitor, marker("Cmd=end;1"), 9), testing::IsEmpty());
  monitor.setMinCommandDuration(0.5);
  EXPECT_EQ(monitor.minCommandDuration(), 0.5);
}

// Random streams in random chunks: the marker events never depend on where reads were cut,
// and no more than `maxCarry` bytes are ever held back.
// The scan as a plain byte-by-byte walk: a full prefix is looked for at every position.
AgentActivityMonitor::ScanResult plainScan(const Bytes& bytes) {
  AgentActivityMonitor::ScanResult out;
  const std::size_t n = bytes.size();
  // The length test comes first, so the comparison does not read past the end of the input.
  const auto prefixAt = [&](std::size_t i) {
    return i + kPrefix.size() <= n &&
           std::equal(kPrefix.begin(), kPrefix.end(), bytes.begin() + i,
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  std::size_t pos = 0;
  while (true) {
    std::size_t i = pos;
    while (i < n && !prefixAt(i)) ++i;
    if (i == n) {
      std::size_t held = 0;
      // Tries the longest possible tail first, at most 14 bytes, since a whole prefix would have
      // been found above. The limit n - pos keeps the tail out of bytes already used by an earlier
      // marker, and with nothing left the loop does not run.
      for (std::size_t k = std::min<std::size_t>(kPrefix.size() - 1, n - pos); k >= 1; --k) {
        if (std::equal(bytes.end() - static_cast<std::ptrdiff_t>(k), bytes.end(), kPrefix.begin(),
                       [](std::uint8_t b, char a) { return static_cast<std::uint8_t>(a) == b; })) {
          held = k;
          break;
        }
      }
      out.clean.insert(out.clean.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                       bytes.end() - static_cast<std::ptrdiff_t>(held));
      out.carry.assign(bytes.end() - static_cast<std::ptrdiff_t>(held), bytes.end());
      return out;
    }
    out.clean.insert(out.clean.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                     bytes.begin() + static_cast<std::ptrdiff_t>(i));
    const std::size_t body = i + kPrefix.size();
    std::optional<std::size_t> next;
    // The upper bound is inclusive because a body of exactly 16 bytes has its terminator at offset
    // 16.
    for (std::size_t j = body; j <= body + AgentActivityMonitor::maxBodyLength && !next; ++j) {
      // The outcome is still open when the input ends here or on a lone ESC, which may be half of
      // ESC backslash. Everything from the prefix on is then carried. Testing this first also
      // makes the read of the byte after ESC below valid.
      if (j >= n || (bytes[j] == 0x1B && j + 1 >= n)) {
        out.carry.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
        return out;
      }
      if (bytes[j] == 0x07 || (bytes[j] == 0x1B && bytes[j + 1] == '\\')) {
        out.tokens.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(body),
                                bytes.begin() + static_cast<std::ptrdiff_t>(j));
        next = j + (bytes[j] == 0x07 ? 1 : 2);
      }
    }
    if (!next) {
      // Only the prefix goes to clean. The search continues with the first body byte, because the
      // over-long body may itself contain a marker.
      out.clean.insert(out.clean.end(), kPrefix.begin(), kPrefix.end());
      next = body;
    }
    // Each round moves on by at least the length of the prefix, so the loop ends.
    pos = *next;
  }
}

TEST(AgentActivityMonitor, ScanAgreesWithAPlainWalk) {
  // Streams of every length up to a few blocks, dense in the bytes the screening looks at:
  // ESC, "P" seven bytes after it, whole and broken prefixes.
  const std::vector<std::string> pieces = {marker("Agent=done"),
                                           kPrefix.substr(0, 9),
                                           "\x1b",
                                           "P",
                                           "\x1b[0;2;3P",
                                           "\x1b]9999;P",
                                           "\a",
                                           "\x1b\\",
                                           "abc",
                                           kPrefix + "0123456789abcdefXY",
                                           std::string(40, ' ')};
  for (unsigned seed = 1; seed <= 1500; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // A fixed seed per round makes a failure repeatable from the seed named in the trace.
    std::mt19937 random(seed);
    const std::size_t length = random() % 700;
    std::string stream;
    while (stream.size() < length) {
      if (random() % 3 == 0) {
        // Single bytes stay below 128 because the plain walk copies token bytes unchanged, whereas
        // scan replaces invalid UTF-8 in them.
        stream.push_back(static_cast<char>(random() % 128));
      } else {
        stream += pieces[random() % pieces.size()];
      }
    }
    const Bytes bytes = bytesOf(stream);
    ASSERT_EQ(AgentActivityMonitor::scan(bytes), plainScan(bytes));
  }
}

TEST(AgentActivityMonitor, RandomChunkingKeepsMarkerEvents) {
  const std::vector<std::string> pieces = {marker("Agent=active"),
                                           marker("Agent=done", false),
                                           marker("Agent=input"),
                                           marker("Cmd=start"),
                                           marker("Cmd=end;42"),
                                           marker("0123456789abcdef"),
                                           kPrefix + "0123456789abcdefXY",
                                           kPrefix + "Agent=",
                                           kPrefix.substr(0, 7),
                                           kPrefix.substr(0, 10) + "x",
                                           "\x1b[0;2;3P",
                                           "\x1b",
                                           "\x1b\\",
                                           "\a",
                                           "text ",
                                           "\x1b[0m",
                                           "\r\n",
                                           "\xff\xfe",
                                           std::string(70, '.')};
  // BecameActive is left out because it does depend on chunking: text after an input marker is no
  // resume in the same chunk, but is one when it arrives in the next.
  const auto markerEvents = [](const std::vector<Event>& events) {
    std::vector<Event> kept;
    for (const Event& e : events) {
      if (!std::holds_alternative<Event::BecameActive>(e.value)) kept.push_back(e);
    }
    return kept;
  };
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::string stream;
    while (stream.size() < 1500) {
      if (random() % 4 == 0) {
        stream.push_back(static_cast<char>(random() % 256));
      } else {
        stream += pieces[random() % pieces.size()];
      }
    }
    // A minimum of 0 and a constant time of 0 make all spans zero and still reported, so the
    // moment a chunk is fed cannot change an event.
    AgentActivityMonitor whole(0);
    const auto expected = markerEvents(feed(whole, stream, 0));

    AgentActivityMonitor chunked(0);
    std::vector<Event> got;
    std::vector<Event> events;
    Bytes carry;
    Bytes clean;
    for (std::size_t at = 0; at < stream.size();) {
      // Short reads and long ones: long ones take the block-screening path.
      const std::size_t longest = seed % 2 == 0 ? 40 : 400;
      // At least one byte is taken each time, so the loop advances, and the last chunk is cut to
      // what is left.
      const std::size_t size = std::min<std::size_t>(1 + random() % longest, stream.size() - at);
      const std::string chunk = stream.substr(at, size);
      at += size;
      // The list-reusing form, whose old contents must not leak into the next chunk's events.
      chunked.feed(bytesOf(chunk), 0, events);
      for (const Event& e : markerEvents(events)) got.push_back(e);
      ASSERT_LE(chunked.carriedByteCount(), AgentActivityMonitor::maxCarry);
      // The same carry contract, on the stateless scan.
      Bytes joined = carry;
      joined.insert(joined.end(), chunk.begin(), chunk.end());
      auto part = AgentActivityMonitor::scan(joined);
      ASSERT_LE(part.carry.size(), AgentActivityMonitor::maxCarry);
      clean.insert(clean.end(), part.clean.begin(), part.clean.end());
      carry = part.carry;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(chunked.carriedByteCount(), whole.carriedByteCount());
    const auto reference = AgentActivityMonitor::scan(bytesOf(stream));
    // The clean pieces joined together must equal the clean output of a single scan: no byte lost,
    // repeated or moved by the chunking.
    EXPECT_EQ(clean, reference.clean);
    EXPECT_EQ(carry, reference.carry);
  }
}

}  // namespace
}  // namespace vesk
