/*
 * Tests three layers: recognising agents in terminal output, building the shell commands that
 * agents run as hooks, and merging these commands into JSON settings and TOML files. The detector
 * is checked on tables of chunks and then against a slow reference model on random streams. Merge
 * results are compared as text, read back by Python's TOML parser, and merged a second time to
 * show that nothing more changes. The last tests take the commands out of the merged files, run
 * them in real shells with PELORAND_TTY pointing at a plain file, and feed what was written there
 * to AgentActivityMonitor. Those tests need python3 on the path, as do the TOML read-back checks.
 */
#include "support/Support.hpp"
#include <vesk/core/AgentActivityMonitor.hpp>
#include <vesk/core/AgentSignature.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Lives in namespace vesk so that argument-dependent lookup finds it, and a failed comparison
// prints the kind's name instead of a number or raw bytes.
std::ostream& operator<<(std::ostream& out, AgentDetector::Kind kind) {
  return out << toString(kind);
}

namespace TomlHookAppend {
// GoogleTest finds this through the namespace of the variant's alternatives, so it must stay in
// TomlHookAppend. The text of a Write is printed escaped, which makes a differing CR or line feed
// visible.
void PrintTo(const Merge& merge, std::ostream* out) {
  if (const auto* write = std::get_if<Write>(&merge)) {
    *out << "write(" << ::testing::PrintToString(write->text) << ")";
  } else if (std::holds_alternative<AlreadyPresent>(merge)) {
    *out << "alreadyPresent";
  } else {
    *out << "conflict";
  }
}
}  // namespace TomlHookAppend

namespace {

using Kind = AgentDetector::Kind;
using Json = nlohmann::ordered_json;
using TomlHookAppend::AlreadyPresent;
using TomlHookAppend::Conflict;
using TomlHookAppend::Merge;
using TomlHookAppend::Write;

// The span borrows the characters, so the text must outlive it. A string literal passed here ends
// at its first NUL, because it is converted to string_view by length search.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The command texts, byte for byte.
constexpr std::string_view stopDouble =
    R"x(printf "\033]9999;PelorandAgent=done\007" > "${PELORAND_TTY:-/dev/null}" 2>/dev/null; true)x";
// The double-quoted forms contain no single quote, so they can stand inside a TOML literal string
// '...' without escapes. The shell leaves \033 alone within double quotes, and printf turns it
// into the escape byte.
constexpr std::string_view inputDouble =
    R"x(printf "\033]9999;PelorandAgent=input\007" > "${PELORAND_TTY:-/dev/null}" 2>/dev/null; true)x";
// The single-quoted forms print the same bytes as the double-quoted ones but are different text.
// The Claude merge has to treat the double form as an older command of ours and replace it.
constexpr std::string_view stopSingle =
    R"x(printf '\033]9999;PelorandAgent=done\007' > "${PELORAND_TTY:-/dev/null}" 2>/dev/null; true)x";
// The redirection falls back to /dev/null when PELORAND_TTY is unset or empty, and the closing
// true makes the hook exit with 0 even if printf or the redirection fails.
constexpr std::string_view inputSingle =
    R"x(printf '\033]9999;PelorandAgent=input\007' > "${PELORAND_TTY:-/dev/null}" 2>/dev/null; true)x";
// The Python part reads the hook's JSON from stdin, joins list items with spaces while dropping
// empty ones, strips the result and cuts it to 600 characters. Base64 keeps a prompt containing
// BEL or ESC from ending the report early. If Python fails, P is empty and the report is still
// printed.
constexpr std::string_view prompt =
    R"x(P=$(python3 -c "import sys,json,base64;d=json.load(sys.stdin);v=d.get('prompt','');v=' '.join(filter(None,(x.get('text','') if isinstance(x,dict) else str(x) for x in v))) if isinstance(v,list) else str(v);p=v.strip()[:600];sys.stdout.write(base64.b64encode(p.encode()).decode())" 2>/dev/null); printf '\033]9999;PelorandAgent=active\007\033]1337;vesk-prompt=%s\007' "$P" > "${PELORAND_TTY:-/dev/null}" 2>/dev/null; true)x";
// Differs from the current command in how it reads the prompt: it calls str() on the value, so a
// list would be reported in Python's own notation. The text has to stay exact, since merges look
// for it in files written earlier.
constexpr std::string_view legacyPrompt =
    R"x(P=$(python3 -c "import sys,json,base64;d=json.load(sys.stdin);p=str(d.get('prompt','')).strip()[:600];sys.stdout.write(base64.b64encode(p.encode()).decode())" 2>/dev/null); printf '\033]9999;PelorandAgent=active\007\033]1337;vesk-prompt=%s\007' "$P" > "${PELORAND_TTY:-/dev/null}" 2>/dev/null; true)x";

// ---------------------------------------------------------------------------------------------
// Kinds

TEST(AgentSignature, KindsCarryTheirNamesAndFiles) {
  struct Row {
    Kind kind;
    std::string_view raw, display;
    std::optional<std::string_view> file;
  };
  // The rows follow the order of AgentDetector::allCases and signatures(), because the loop below
  // compares all three by index.
  static const Row rows[] = {
      {Kind::claudeCode, "claudeCode", "Claude Code", "~/.claude/settings.json"},
      {Kind::codex, "codex", "Codex", "~/.codex/config.toml"},
      {Kind::kimi, "kimi", "Kimi Code", "~/.kimi-code/config.toml"},
      {Kind::gemini, "gemini", "Gemini CLI", std::nullopt},
      {Kind::aider, "aider", "Aider", std::nullopt},
  };
  // Fatal on purpose: with different lengths the indexing in the loop could run past the end of
  // one of the lists.
  ASSERT_EQ(AgentDetector::allCases.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(AgentDetector::allCases[i], row.kind);
    EXPECT_EQ(toString(row.kind), row.raw);
    EXPECT_EQ(parseAgentKind(row.raw), row.kind);
    EXPECT_EQ(displayName(row.kind), row.display);
    EXPECT_EQ(configFile(row.kind), row.file);
    // A kind has a deterministic hook exactly when it has a config file to put one in, so a row's
    // file decides both expectations.
    EXPECT_EQ(hasDeterministicHook(row.kind), row.file.has_value());
    EXPECT_EQ(AgentDetector::signatures()[i].kind, row.kind);
  }
  // Parsing is exact: wrong case, a shortened name, the display name, a trailing space and the
  // empty string all give nothing.
  for (const auto* word : {"", "ClaudeCode", "claude", "Codex", "aider "}) {
    EXPECT_EQ(parseAgentKind(word), std::nullopt) << word;
  }
  // Pins the length of the pattern text that ReferenceDetector compiles, so that an escape lost or
  // doubled in its literal is noticed here.
  EXPECT_EQ(AgentDetector::claudeTitle.size(), 26U);
}

// ---------------------------------------------------------------------------------------------
// Detector

TEST(AgentSignature, DetectorReportsEachSignature) {
  // One scenario for a fresh detector. An empty {} in the expected list means that the chunk at
  // that position reports nothing.
  struct Row {
    std::string_view name;
    std::vector<std::string> chunks;
    std::vector<std::optional<Kind>> expected;  // one per chunk
  };
  // The title rows count characters, not bytes: seven 3-byte characters and a space are 8
  // characters in 22 bytes and still match, while 9 characters do not. The window rows sit on its
  // edge: the 10 bytes of "Gemini CLI" plus 8182 dots fill 8192 exactly, and with 8183 dots its G
  // drops out.
  static const Row rows[] = {
      {"claude banner", {"\x1b[1m* Welcome to Claude Code!\x1b[0m\r\n"}, {Kind::claudeCode}},
      {"claude web address",
       {"Continue at https://claude.ai/code/session_01\r\n"},
       {Kind::claudeCode}},
      {"codex product", {">_ OpenAI Codex (v0.40)"}, {Kind::codex}},
      {"codex cli", {"Codex CLI"}, {Kind::codex}},
      {"kimi", {"Kimi Code"}, {Kind::kimi}},
      {"gemini", {"Gemini CLI v1"}, {Kind::gemini}},
      {"gemini package", {"npx gemini-cli"}, {Kind::gemini}},
      {"aider version", {"Aider v0.86.1"}, {Kind::aider}},
      {"aider chat", {"aider chat started"}, {Kind::aider}},
      {"case matters", {"Aider Chat", "welcome to claude code", "Gemini Cli"}, {{}, {}, {}}},
      {"split across chunks", {"Welcome to Cla", "ude Code"}, {{}, Kind::claudeCode}},
      {"split address", {"claude.a", "i/", "code"}, {{}, {}, Kind::claudeCode}},
      {"second kind on the next call",
       {"OpenAI Codex then Gemini CLI", ""},
       {Kind::codex, Kind::gemini}},
      {"reported once", {"Kimi Code", "Kimi Code"}, {Kind::kimi, {}}},
      {"invalid UTF-8 around",
       {"\xff\xfe"
        "Kimi Code\xc3"},
       {Kind::kimi}},
      {"title", {"\x1b]0;ab Claude Code\x07"}, {Kind::claudeCode}},
      {"title, ST ends it", {"\x1b]0;Claude Code\x1b\\"}, {Kind::claudeCode}},
      {"title, 8 characters of 3 bytes",
       {"\x1b]0;"
        "\xe2\x9c\xb3\xe2\x9c\xb3\xe2\x9c\xb3\xe2\x9c\xb3\xe2\x9c\xb3\xe2\x9c\xb3\xe2\x9c\xb3 "
        "Claude Code\x07"},
       {Kind::claudeCode}},
      {"title, 9 characters", {"\x1b]0;123456789Claude Code\x07"}, {{}}},
      {"title, BEL inside",
       {"\x1b]0;a\x07"
        "bClaude Code"},
       {{}}},
      {"title cut in a character",
       {"\x1b]0;\xe2\x9c", "\xb3 Claude", " Code\x07"},
       {{}, {}, Kind::claudeCode}},
      {"still in the window",
       {"OpenAI Codex, Gemini CLI", std::string(8192 - 10, '.'), ""},
       {Kind::codex, Kind::gemini, {}}},
      {"out of the window",
       {"OpenAI Codex, Gemini CLI", std::string(8192 - 9, '.')},
       {Kind::codex, {}}},
      {"one large chunk keeps only its end",
       {"Gemini CLI" + std::string(8192, '.') + "aider chat"},
       {Kind::aider}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.chunks.size(), row.expected.size());
    // A new detector for each row, since a kind already reported stays silent until reset.
    AgentDetector detector;
    for (std::size_t i = 0; i < row.chunks.size(); ++i) {
      EXPECT_EQ(detector.feed(bytes(row.chunks[i])), row.expected[i]) << "chunk " << i;
    }
    // Byte by byte, the same kind is found, once.
    if (row.chunks.size() == 1 && row.chunks[0].size() < 200) {
      // The 200-byte limit leaves out the row with one large chunk. Fed byte by byte, its "Gemini
      // CLI" would be seen before the dots push it out of the window, and two kinds would be
      // reported instead of one.
      AgentDetector split;
      std::optional<Kind> got;
      for (std::size_t i = 0; i < row.chunks[0].size(); ++i) {
        if (auto kind = split.feed(bytes(row.chunks[0]).subspan(i, 1))) {
          EXPECT_FALSE(got) << "twice";
          got = kind;
        }
      }
      EXPECT_EQ(got, row.expected[0]);
    }
  }
}

// A reset has to clear two things, the kinds already reported and the bytes kept from earlier
// chunks, and this sequence tells them apart.
TEST(AgentSignature, DetectorResetForgetsKindsAndOutput) {
  AgentDetector detector;
  EXPECT_EQ(detector.feed(bytes("Welcome to Claude Code")), Kind::claudeCode);
  EXPECT_EQ(detector.feed(bytes("Welcome to Claude Code")), std::nullopt);
  // Reports nothing in any case, since the kind is already found. Its purpose is to leave the
  // first half of a banner in the kept bytes: if reset left them there, the next "aude Code" would
  // complete it.
  EXPECT_EQ(detector.feed(bytes("Welcome to Cl")), std::nullopt);
  detector.reset();
  EXPECT_EQ(detector.feed(bytes("aude Code")), std::nullopt);  // the cut banner is gone
  EXPECT_EQ(detector.feed(bytes("Welcome to Claude Code")), Kind::claudeCode);
}

TEST(AgentSignature, DetectorStopsOnceAllKindsAreFound) {
  AgentDetector detector;
  std::vector<Kind> found;
  for (const char* text :
       {"Welcome to Claude Code", "Codex CLI", "Kimi Code", "Gemini CLI", "aider chat"}) {
    if (auto kind = detector.feed(bytes(text))) found.push_back(*kind);
  }
  // The texts are fed in the order of allCases, one new kind per chunk, so the order of the
  // findings is checked as well as their number.
  EXPECT_THAT(found, ::testing::ElementsAreArray(AgentDetector::allCases));
  // With all five kinds found there is nothing left to report, even for texts that match. The
  // reset that follows must make the same detector usable again.
  EXPECT_EQ(detector.feed(bytes("Welcome to Claude Code Codex CLI")), std::nullopt);
  detector.reset();
  EXPECT_EQ(detector.feed(bytes("Codex CLI")), Kind::codex);
}

// The detector as first described: keep the last 8192 bytes, decode them with replacement,
// search every text and the title expression after each chunk.
class ReferenceDetector {
 public:
  // Reports at most one kind per call. Others in the kept bytes wait for later calls, and even an
  // empty chunk brings the next one out.
  std::optional<Kind> feed(std::span<const std::uint8_t> chunk) {
    // There are five kinds, so more than four found means all of them. A sixth kind would need
    // this number raised, or the model would go silent too early.
    if (found_.size() > 4) return std::nullopt;
    tail_.insert(tail_.end(), chunk.begin(), chunk.end());
    // Trimming comes after the append and before the search, so a signature pushed out by the same
    // chunk is missed. That is the behaviour expected of the real detector too.
    if (tail_.size() > AgentDetector::window) {
      tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(AgentDetector::window));
    }
    // The cut above, or the end of a chunk, can fall inside a character. ICU decodes the broken
    // bytes as replacement characters, so they cannot spoil the match of intact text beside them.
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(
        reinterpret_cast<const char*>(tail_.data()), static_cast<std::int32_t>(tail_.size())));
    // The order of signatures() decides which kind is reported first when several are present,
    // whatever their order in the output.
    for (const auto& signature : AgentDetector::signatures()) {
      if (found_.contains(signature.kind)) continue;
      for (const auto needle : signature.texts) {
        const auto u = icu::UnicodeString::fromUTF8(
            icu::StringPiece(needle.data(), static_cast<std::int32_t>(needle.size())));
        if (text.indexOf(u) >= 0) {
          found_.insert(signature.kind);
          return signature.kind;
        }
      }
      // The title is tried within the turn of claudeCode, so a matching title wins over the text
      // of a kind that comes later in signatures().
      if (signature.kind == Kind::claudeCode && titleIn(text)) {
        found_.insert(Kind::claudeCode);
        return Kind::claudeCode;
      }
    }
    return std::nullopt;
  }

  // Both must go: old bytes could complete a new signature, and old kinds would stay suppressed.
  void reset() {
    tail_.clear();
    found_.clear();
  }

 private:
  static bool titleIn(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    // Compiled once and shared by all calls, because the random test searches the whole window
    // after each chunk.
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
      UErrorCode error = U_ZERO_ERROR;
      UParseError where{};
      return std::unique_ptr<icu::RegexPattern>(icu::RegexPattern::compile(
          icu::UnicodeString::fromUTF8(
              icu::StringPiece(AgentDetector::claudeTitle.data(),
                               static_cast<std::int32_t>(AgentDetector::claudeTitle.size()))),
          0, where, error));
    }();
    // The matcher refers to the text without copying it, so the text has to outlive it. The status
    // is checked before find, since a failed creation leaves no matcher to call.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    return U_SUCCESS(status) && matcher->find(status);
  }

  // Raw bytes rather than decoded text, so that a character split between two chunks is whole
  // again once the second arrives. After a feed it holds at most AgentDetector::window bytes.
  Bytes tail_;
  std::set<Kind> found_;
};

// Builds random streams from the pieces, long runs and noise, then feeds identical chunks to the
// real detector and the model. Any shortcut in the real search that changes a result, or the call
// on which it appears, shows up as a mismatch.
TEST(AgentSignature, DetectorAgreesWithThePlainReference) {
  // Pieces that make signatures, near misses, titles, cut characters and invalid bytes.
  static const std::vector<std::string> pieces{
      "Welcome to Claude Code",
      "Welcome to ",
      "Claude Code",
      "Claude",
      " Code",
      "claude.ai/code",
      "claude.ai/",
      "OpenAI Codex",
      "Codex",
      " CLI",
      "Codex CLI",
      "Kimi Code",
      "Kimi",
      "Gemini CLI",
      "gemini-cli",
      "gemini-",
      "cli",
      "Aider v",
      "aider chat",
      "aider",
      " chat",
      "\x1b]0;",
      "\x1b]0;\xe2\x9c\xb3 ",
      "\xe2\x9c\xb3",
      "\x07",
      "\x1b",
      "\x1b\\",
      "\xe2\x9c",
      "\xff",
      "\xc3",
      "\xf0\x9f\x98",
      "ide",
      "r v",
      ".ai/",
      "-cl",
      "Cod",
      "CL",
      "Cla",
      "\x1b]0;12345678",
      "\x1b]0;123456789",
      "\r\n",
      " ",
      "text ",
      // Near misses of the bytes the search looks for first, some cut short at either end,
      // some with bytes of 0x80 and above or other look-alikes in place of a space or letter.
      "laude Code",
      "ude Code",
      "Claude Codx",
      "Xlaude Code",
      "ude \xc3",
      "Cl\xe1"
      "ude Code",
      ".ai/c",
      "nai/code",
      "claude.ai/cod",
      "AI Co",
      "AI`Codex",
      "AI\xa0"
      "Codex",
      "OpenAI Cod",
      "x CLI",
      "fix CLI",
      "i C\x8cI",
      "Codex\xe0"
      "CLI",
      "Gemini CL",
      "imi Code",
      "Kimi Cod",
      "i-cli",
      "i-c\xec"
      "li",
      "Aid r",
      "Aide",
      "Aider",
      "Aider V",
      " chat",
      "`chat",
      "\xa0"
      "chat",
      "aider cha",
      "ider chat",
  };
  // The fixed seed lets a failing round be repeated, and the round and call in the message tell
  // where to stop.
  std::mt19937 random(20261216);
  // The last rounds are mostly pieces: dense in signatures and near misses.
  for (int round = 0; round < 160; ++round) {
    // The first 120 rounds draw a piece 55 times in 100, the last 40 rounds 92 times. The next 3
    // in 100 are long runs, and the remainder is noise: 42 in 100 at first, 5 in 100 later.
    const unsigned pieceShare = round < 120 ? 55 : 92;
    std::string stream;
    // About three windows of output, so early signatures are pushed out while later ones arrive.
    while (stream.size() < 24000) {
      const auto pick = random() % 100;
      if (pick < pieceShare) {
        stream += pieces[random() % pieces.size()];
      } else if (pick < pieceShare + 3) {
        // A run of one letter has up to 8999 bytes. Above 8192 it flushes everything before it
        // from the window.
        stream.append(random() % 9000, static_cast<char>('a' + random() % 26));
      } else {
        // Up to 11 bytes of any value, which brings in NUL, control bytes and invalid UTF-8.
        for (auto n = random() % 12; n > 0; --n) stream += static_cast<char>(random() % 256);
      }
    }
    AgentDetector fast;
    ReferenceDetector plain;
    std::size_t at = 0;
    int call = 0;
    while (at < stream.size()) {
      // A quarter of the chunks have 0 to 2 bytes, which splits signatures and characters at
      // awkward places. Empty chunks are wanted, as they can still bring out a kind that was
      // waiting.
      std::size_t size = random() % 4 == 0 ? random() % 3 : random() % 400;
      // One chunk in fifty has 9000 to 11999 bytes, more than the whole window, so that a single
      // feed has to drop its own beginning.
      if (random() % 50 == 0) size = 9000 + random() % 3000;
      size = std::min(size, stream.size() - at);
      const auto chunk = bytes(stream).subspan(at, size);
      // Fatal, because after one disagreement the two hold different sets of found kinds and later
      // differences would mean nothing.
      ASSERT_EQ(fast.feed(chunk), plain.feed(chunk)) << "round " << round << " call " << call;
      at += size;
      ++call;
      // Both are reset at the same point, about once in 40 calls. Without this, all five kinds
      // would soon be found and the rest of the stream would compare nothing with nothing.
      if (random() % 40 == 0) {
        fast.reset();
        plain.reset();
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Hook command texts

TEST(AgentSignature, CommandsAreExact) {
  // Exact equality matters because these texts end up in users' files, where a later merge has to
  // recognise them.
  EXPECT_EQ(CodexNotifyHook::command("done"), stopDouble);
  EXPECT_EQ(CodexNotifyHook::command("input"), inputDouble);
  EXPECT_EQ(ClaudeNotifyHook::command("done"), stopSingle);
  EXPECT_EQ(ClaudeNotifyHook::command("input"), inputSingle);
  EXPECT_EQ(AgentPromptHook::submitCommand("active", "prompt"), prompt);
  EXPECT_EQ(AgentPromptHook::legacySubmitCommand("active", "prompt"), legacyPrompt);
  // Both generations must count as capturing the prompt, while a plain marker command must not.
  EXPECT_TRUE(AgentPromptHook::capturesPrompt(prompt));
  EXPECT_TRUE(AgentPromptHook::capturesPrompt(legacyPrompt));
  EXPECT_FALSE(AgentPromptHook::capturesPrompt(stopSingle));
  // Other arguments show that the first lands in the marker and the second becomes the JSON key
  // looked up by the Python part.
  const auto other = AgentPromptHook::submitCommand("go", "text");
  EXPECT_NE(other.find("d.get('text','')"), std::string::npos);
  EXPECT_NE(other.find("PelorandAgent=go\\007"), std::string::npos);
}

TEST(AgentSignature, AcceptsAsLabel) {
  struct Row {
    std::string_view prompt;
    bool human, accepted;
  };
  // A prompt is refused when it does not come from a human, is blank by Unicode's idea of white
  // space, or begins with one of the tags after leading blanks. A tag further inside, a tag name
  // cut short and invalid UTF-8 are all accepted.
  static const Row rows[] = {
      {"fix the build", true, true},
      {"fix the build", false, false},
      {"", true, false},
      {" \t\r\n ", true, false},
      {"\xc2\xa0\xe2\x80\xa8", true, false},  // no-break space, line separator
      {"  <system-reminder>x", true, false},
      {"<task-notification id=1>", true, false},
      {"see <system-reminder>", true, true},
      {"\n<system-reminde", true, true},
      {"\xff", true, true},
  };
  for (const auto& row : rows) {
    // Printed with escapes, since several prompts consist of blanks or invalid bytes that would
    // not show in a trace.
    SCOPED_TRACE(::testing::PrintToString(std::string(row.prompt)));
    EXPECT_EQ(AgentPromptHook::acceptsAsLabel(row.prompt, row.human), row.accepted);
  }
}

// ---------------------------------------------------------------------------------------------
// Claude Code settings

Json entry(std::string_view command, std::optional<std::string_view> matcher = std::nullopt) {
  Json e = Json::object();
  // Set before "hooks" because ordered_json keeps insertion order, and both the comparisons and
  // the dumped texts below depend on it.
  if (matcher) e["matcher"] = std::string(*matcher);
  e["hooks"] = Json::array({Json{{"type", "command"}, {"command", std::string(command)}}});
  return e;
}

// Merging into an empty object adds one entry for each of three events, and merging the result
// again returns nothing, which stands for no change. Without that second property, repeated merges
// could pile up hooks.
TEST(AgentSignature, ClaudeMergeInstallsThreeHooksOnce) {
  const auto merged = ClaudeNotifyHook::merge(Json::object());
  ASSERT_TRUE(merged);
  const Json expected = {
      {"hooks",
       {{"Stop", Json::array({entry(stopSingle)})},
        {"Notification", Json::array({entry(inputSingle, ClaudeNotifyHook::notifyMatcher)})},
        {"UserPromptSubmit", Json::array({entry(prompt)})}}}};
  EXPECT_EQ(*merged, expected) << merged->dump(2);
  EXPECT_EQ(ClaudeNotifyHook::merge(*merged), std::nullopt);
  // Through a real writer and reader, as the application stores it.
  EXPECT_EQ(ClaudeNotifyHook::merge(Json::parse(merged->dump(2))), std::nullopt);
}

// Each row gives settings and the exact text expected after the merge, so key order, the user's
// own entries and values of unexpected types are all covered.
TEST(AgentSignature, ClaudeMergeKeepsTheUsersSettings) {
  struct Row {
    std::string_view name;
    std::string settings;  // JSON text
    std::string expected;  // JSON text of the result, "" for no change
  };
  const Json stop = entry(stopSingle);
  const Json note = entry(inputSingle, ClaudeNotifyHook::notifyMatcher);
  const Json submit = entry(prompt);
  // Stands for a hook the user wrote. It must survive unchanged and stay ahead of ours in the
  // list.
  const Json user = {{"matcher", "Bash"},
                     {"hooks", {{{"type", "command"}, {"command", "say hi"}}}}};
  // Lists the events in the order in which the merge adds missing ones. Since dumps are compared,
  // another order here would fail the rows that start without hooks.
  const auto hooksWith = [&](Json stopList, Json noteList, Json submitList) {
    return Json{{"Stop", stopList}, {"Notification", noteList}, {"UserPromptSubmit", submitList}};
  };
  // In the row with the older command, stopDouble gives way to stopSingle, but the Notification
  // entry with matcher "other" stays: its command is current, and the matcher is the user's to
  // change. An event whose value has an unexpected shape is kept, whereas a "hooks" value that is
  // no object is replaced as a whole.
  const std::vector<Row> rows = {
      {"other keys keep their order and values",
       R"({"zeta":1,"model":"opus","hooks":{},"alpha":[true,null]})",
       Json{{"zeta", 1},
            {"model", "opus"},
            {"hooks", hooksWith({stop}, {note}, {submit})},
            {"alpha", {true, nullptr}}}
           .dump()},
      {"user entry stays first", Json{{"hooks", {{"Stop", {user}}}}}.dump(),
       Json{{"hooks",
             {{"Stop", {user, stop}}, {"Notification", {note}}, {"UserPromptSubmit", {submit}}}}}
           .dump()},
      {"older command of ours is replaced, a differing matcher is not",
       Json{
           {"hooks", hooksWith({user, entry(stopDouble)}, {entry(inputSingle, "other")}, {submit})}}
           .dump(),
       Json{{"hooks", hooksWith({user, stop}, {entry(inputSingle, "other")}, {submit})}}.dump()},
      {"legacy prompt of ours is replaced",
       Json{{"hooks", hooksWith({stop}, {note}, {entry(legacyPrompt)})}}.dump(),
       Json{{"hooks", hooksWith({stop}, {note}, {submit})}}.dump()},
      {"an event that is not a list of objects is left alone",
       Json{{"hooks", {{"Stop", {{"command", "x"}}}, {"Notification", {1, 2}}}}}.dump(),
       Json{{"hooks",
             {{"Stop", {{"command", "x"}}},
              {"Notification", {1, 2}},
              {"UserPromptSubmit", {submit}}}}}
           .dump()},
      {"hooks of another type is replaced", R"({"hooks":"none","x":0})",
       Json{{"hooks", hooksWith({stop}, {note}, {submit})}, {"x", 0}}.dump()},
      {"nothing to do", Json{{"hooks", hooksWith({stop}, {note}, {submit})}}.dump(), ""},
      {"not an object", "[1]", ""},
      {"null", "null", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto merged = ClaudeNotifyHook::merge(Json::parse(row.settings));
    // An empty expectation covers two cases with the same answer: everything is already installed,
    // or the top level is not an object and cannot take hooks.
    if (row.expected.empty()) {
      EXPECT_EQ(merged, std::nullopt);
      continue;
    }
    ASSERT_TRUE(merged);
    // Compares dumped text so that the order of keys counts. The expected text is parsed and
    // dumped too, which evens out its formatting.
    EXPECT_EQ(merged->dump(), Json::parse(row.expected).dump());
    EXPECT_EQ(ClaudeNotifyHook::merge(*merged), std::nullopt);
  }
}

// ---------------------------------------------------------------------------------------------
// TOML files

std::string base64(std::string_view text) {
  // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock also writes a closing
  // NUL, hence the extra byte. For 4 bytes of input this is 4 * 2 + 1 = 9; the returned length is
  // 8, and the resize drops the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// TOML texts read by Python's own parser, as JSON; nothing for a text it refuses. One
// process reads them all.
std::vector<std::optional<Json>> pythonTomlAll(const std::vector<std::string>& texts) {
  Json input = Json::array();
  // Base64 carries the exact bytes, CR LF included, through the JSON and the pipe, so Python
  // parses the same text that the merge produced.
  for (const auto& text : texts) input.push_back(base64(text));
  const auto result =
      test::runProcess({"python3", "-c",
                        "import sys,tomllib,json,base64\n"
                        "out=[]\n"
                        "for t in json.load(sys.stdin):\n"
                        "  try: out.append(tomllib.loads(base64.b64decode(t).decode()))\n"
                        "  except Exception: out.append(None)\n"
                        "print(json.dumps(out,default=str))\n"},
                       input.dump());
  // Starts with nothing for each text. If Python cannot be run or exits with an error, the caller
  // gets a list of the right length in which no text has been read.
  std::vector<std::optional<Json>> read(texts.size());
  if (result.status != 0) return read;
  const auto all = Json::parse(result.out);
  for (std::size_t i = 0; i < texts.size() && i < all.size(); ++i) {
    // The script appends None for a text that tomllib refuses, and this arrives here as null. A
    // valid file is a table at the top, even an empty one, so null cannot be mistaken for a
    // result.
    if (!all[i].is_null()) read[i] = all[i];
  }
  return read;
}

// Gives a placeholder for the other two outcomes. It is not valid TOML and equals no expected
// file, so a missing write fails the checks that follow instead of slipping through.
std::string written(const Merge& merge) {
  const auto* write = std::get_if<Write>(&merge);
  return write ? write->text : std::string("<not a write>");
}

TEST(AgentSignature, TomlSectionShapes) {
  const std::string codex = CodexNotifyHook::hookBlock();
  // Stop and input commands go into literal strings because they hold no single quote. The prompt
  // command has both kinds of quote and needs a basic string with escapes. The block itself ends
  // without a line feed; the merge adds it.
  EXPECT_EQ(codex, std::string(TomlHookAppend::sectionHeader) +
                       "[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = '" +
                       std::string(stopDouble) +
                       "'\n\n[[hooks.PermissionRequest]]\n[[hooks.PermissionRequest.hooks]]\n"
                       "type = \"command\"\ncommand = '" +
                       std::string(inputDouble) +
                       "'\n\n[[hooks.UserPromptSubmit]]\n[[hooks.UserPromptSubmit.hooks]]\n"
                       "type = \"command\"\ncommand = " +
                       TomlHookAppend::basicString(prompt));
  // Both the backslash and the quote gain a backslash, so the four characters a\"b become a\\\"b
  // between quotes.
  EXPECT_EQ(TomlHookAppend::basicString(R"(a\"b)"), R"("a\\\"b")");
  EXPECT_EQ(KimiNotifyHook::legacyBlock(), "[[hooks]]\nevent = \"UserPromptSubmit\"\ncommand = " +
                                               TomlHookAppend::basicString(legacyPrompt) + "\n");

  struct Row {
    std::string_view name;
    std::string text;
    std::string expected;
  };
  const std::string kimi = KimiNotifyHook::hookBlock();
  // The user's text stays byte for byte and one blank line separates it from ours; a missing final
  // line feed is supplied first, so "a = 1" is followed by two. When the stop block is already
  // there, the other blocks are appended without the section header.
  const std::vector<Row> rows = {
      {"empty file", "", codex + "\n"},
      {"final line feed", "a = 1\n", "a = 1\n\n" + codex + "\n"},
      {"no final line feed", "a = 1", "a = 1\n\n" + codex + "\n"},
      {"CR LF line ends", "a = 1\r\n", "a = 1\r\n\n" + codex + "\n"},
      {"stop block only",
       "x = 1\n\n" + TomlHookAppend::joined(std::span(CodexNotifyHook::blocks()).first(1)) + "\n",
       "x = 1\n\n" + TomlHookAppend::joined(std::span(CodexNotifyHook::blocks()).first(1)) +
           "\n\n" + TomlHookAppend::joined(std::span(CodexNotifyHook::blocks()).subspan(1)) + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(written(CodexNotifyHook::merge(row.text)), row.expected);
    // Merging a finished file again must find all blocks present, including the file whose blocks
    // were added in two steps.
    EXPECT_EQ(CodexNotifyHook::merge(row.expected), Merge{AlreadyPresent{}});
  }
  EXPECT_EQ(written(KimiNotifyHook::merge("")), kimi + "\n");
}

TEST(AgentSignature, TomlConflicts) {
  struct Row {
    std::string_view name;
    std::string text;
    // The two differ because of what is written. Codex gets [[hooks.Stop]] and the like, which fit
    // beneath an existing hooks table. Kimi gets [[hooks]], an array of tables, which TOML forbids
    // once hooks is a table, as with [hooks] or hooks.x = 1.
    bool codexConflict, kimiConflict;
  };
  // A hooks key after [tool] belongs to that table and is harmless. In the matrix row, the line
  // "[1, 2]," begins like a table header but is part of an array, so the hooks key after it is
  // still at the top level and must be found.
  const std::vector<Row> rows = {
      {"top-level hooks array", "hooks = []\n", true, true},
      {"indented, spaced", " \thooks\t = { }\n", true, true},
      {"CR LF file, hooks on a later line", "a = 1\r\nhooks = []\r\n", true, true},
      {"after a table header", "[tool]\nhooks = []\n", false, false},
      {"dotted key", "hooks.x = 1\n", false, true},
      {"hooks table", "[hooks]\nx = 1\n", false, true},
      {"hooks array of tables", "[[hooks]]\nevent = \"Other\"\n", false, false},
      {"hooks key hidden behind an array line", "matrix = [\n[1, 2],\n]\nhooks = 1\n", true, true},
      {"hooksy key", "hooksy = 1\n", false, false},
      {"not TOML to begin with", "= =\n", false, false},
  };
  // Holds two results per row, Codex at 2 * r and Kimi at 2 * r + 1.
  std::vector<Merge> merges;
  std::vector<std::string> texts;  // per row: the file, then what each merge wrote
  for (const auto& row : rows) {
    merges.push_back(CodexNotifyHook::merge(row.text));
    merges.push_back(KimiNotifyHook::merge(row.text));
    texts.insert(texts.end(),
                 {row.text, written(merges[merges.size() - 2]), written(merges.back())});
  }
  // All texts are parsed in one process and picked apart by index. Row 2, for example, has its
  // file at 6, the Codex result at 7 and the Kimi result at 8.
  const auto read = pythonTomlAll(texts);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    SCOPED_TRACE(row.name);
    for (const std::size_t k : {0U, 1U}) {
      const auto& merge = merges[2 * r + k];
      const bool conflict = std::holds_alternative<Conflict>(merge);
      EXPECT_EQ(conflict, k == 1 ? row.kimiConflict : row.codexConflict)
          << (k == 1 ? "kimi " : "codex ") << ::testing::PrintToString(merge);
      // What we write loads whenever the file did.
      if (!conflict && read[3 * r]) {
        EXPECT_TRUE(read[3 * r + 1 + k]) << written(merge);
      }
    }
  }
}

TEST(AgentSignature, TomlMergeReadsBackWithTheUsersContent) {
  // Holds things that could trip a line-based merge: CR LF ends, a comment after a value, an open
  // table at the end, an array line starting with a bracket, and backslashes in a literal string.
  const std::string user =
      "# my settings\r\nmodel = \"o3\"  # fast\r\n\r\n[profiles.fast]\r\nmodel = \"o4-mini\"\r\n"
      "matrix = [\r\n  [1, 2],\r\n]\r\npath = 'C:\\dir'\r\n";
  const std::string codex = written(CodexNotifyHook::merge(user));
  const std::string kimi = written(KimiNotifyHook::merge(user));
  const auto read = pythonTomlAll({user, codex, kimi});
  const auto& original = read[0];
  ASSERT_TRUE(original);
  // A byte-for-byte prefix shows that the line ends and comments were kept, which the parsed
  // comparison below could not tell.
  ASSERT_TRUE(codex.starts_with(user));
  ASSERT_TRUE(kimi.starts_with(user));
  const auto& codexRead = read[1];
  ASSERT_TRUE(codexRead) << codex;
  Json rest = *codexRead;
  // With our hooks taken out, the rest must equal the original. This would fail if the appended
  // text had added keys to [profiles.fast], the table still open at the end of the user's file.
  rest.erase("hooks");
  EXPECT_EQ(rest, *original);
  // Checks that an event has one entry holding one command hook, then returns the command with
  // TOML's escapes already undone, ready to compare with the plain text.
  const auto hook = [&](const char* event) {
    const auto& list = (*codexRead)["hooks"][event];
    EXPECT_EQ(list.size(), 1U) << event;
    EXPECT_EQ(list[0]["hooks"].size(), 1U) << event;
    EXPECT_EQ(list[0]["hooks"][0]["type"], "command") << event;
    return list[0]["hooks"][0]["command"].get<std::string>();
  };
  EXPECT_EQ(hook("Stop"), stopDouble);
  EXPECT_EQ(hook("PermissionRequest"), inputDouble);
  EXPECT_EQ(hook("UserPromptSubmit"), prompt);
  EXPECT_EQ(CodexNotifyHook::merge(codex), Merge{AlreadyPresent{}});

  const auto& kimiRead = read[2];
  ASSERT_TRUE(kimiRead) << kimi;
  rest = *kimiRead;
  rest.erase("hooks");
  EXPECT_EQ(rest, *original);
  // Kimi's hooks form one flat array in which each table names its event, unlike the nested tables
  // for Codex. The comparison includes the order of the entries and of their keys.
  const Json expectedHooks = Json::array({
      {{"event", "Stop"}, {"command", stopDouble}},
      {{"event", "PermissionRequest"}, {"command", inputDouble}},
      {{"event", "UserPromptSubmit"}, {"command", prompt}},
  });
  EXPECT_EQ((*kimiRead)["hooks"], expectedHooks);
  EXPECT_EQ(KimiNotifyHook::merge(kimi), Merge{AlreadyPresent{}});
}

TEST(AgentSignature, KimiReplacesTheLegacyPromptHook) {
  const std::string legacy = KimiNotifyHook::legacyBlock();
  // Drops the final line feed, to show that the block is also recognised when it ends the file
  // abruptly.
  const std::string legacyNoEnd = legacy.substr(0, legacy.size() - 1);
  const std::string section = KimiNotifyHook::hookBlock();
  const auto& blocks = KimiNotifyHook::blocks();
  const std::string current = TomlHookAppend::joined(blocks);
  // The blocks come in the order stop, input, prompt, so the first two are the ones a legacy file
  // can share with a current one.
  const std::string stopAndInput = TomlHookAppend::joined(std::span(blocks).first(2));
  const std::string promptOnly = TomlHookAppend::joined(std::span(blocks).subspan(2));
  struct Row {
    std::string_view name;
    std::string text;
    std::string expected;
  };
  // The legacy block is cut out where it stands, and whatever blocks are missing go to the end of
  // the file. Tables of the user on either side stay in order, and when all current blocks exist
  // the removal is the whole change.
  const std::vector<Row> rows = {
      {"legacy block alone", legacy, section + "\n"},
      {"legacy block at the end without a line feed", "a = 1\n" + legacyNoEnd,
       "a = 1\n\n" + section + "\n"},
      {"legacy block between the user's tables", "a = 1\n" + legacy + "[tools]\nb = 2\n",
       "a = 1\n[tools]\nb = 2\n\n" + section + "\n"},
      {"legacy beside our stop and input hooks", "a = 1\n\n" + stopAndInput + "\n" + legacy,
       "a = 1\n\n" + stopAndInput + "\n\n" + promptOnly + "\n"},
      {"legacy beside every current hook", current + "\n" + legacy, current + "\n"},
      {"CR LF legacy block",
       "a = 1\r\n[[hooks]]\r\nevent = \"UserPromptSubmit\"\r\ncommand = " +
           TomlHookAppend::basicString(legacyPrompt) + "\r\n",
       "a = 1\r\n\n" + section + "\n"},
  };
  std::vector<std::string> texts;
  for (const auto& row : rows) texts.push_back(written(KimiNotifyHook::merge(row.text)));
  const auto read = pythonTomlAll(texts);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(texts[r], row.expected);
    ASSERT_TRUE(read[r]);
    // Three hooks means that the legacy prompt hook is really gone. A fourth would make the agent
    // report each prompt twice.
    EXPECT_EQ((*read[r])["hooks"].size(), 3U);
    EXPECT_EQ(KimiNotifyHook::merge(texts[r]), Merge{AlreadyPresent{}});
  }
}

// Removing the legacy block also removes its [[hooks]] header, and keys after it would then fall
// to whatever comes before. In such files the merge keeps the block and adds just the stop and
// input hooks.
TEST(AgentSignature, KimiKeepsTheLegacyPromptHookWhereItsRemovalWouldConflict) {
  const std::string legacy = KimiNotifyHook::legacyBlock();
  const std::string stopAndInput =
      TomlHookAppend::joined(std::span(KimiNotifyHook::blocks()).first(2));
  struct Row {
    std::string_view name;
    std::string text;
    std::size_t hooks;  // [[hooks]] tables once merged
  };
  const std::vector<Row> rows = {
      // Without the block, `hooks = 1` would be a top-level key beside the [[hooks]] tables.
      {"a key of the legacy table follows it", legacy + "hooks = 1\n", 3},
      // Without the block, the second `name` would join the table before it.
      {"a key follows it inside another hooks table",
       "[[hooks]]\nname = \"a\"\n" + legacy + "name = \"b\"\n", 4},
  };
  std::vector<std::string> texts;
  for (const auto& row : rows) {
    const auto at = row.text.find(legacy);
    // Cuts the block out by hand, to prove that the removal the merge avoids would really do harm
    // in each row.
    const std::string reduced = row.text.substr(0, at) + row.text.substr(at + legacy.size());
    texts.push_back(row.text);
    texts.push_back(written(KimiNotifyHook::merge(row.text)));
    texts.push_back(reduced);
  }
  // Three texts per row: the file as given at 3 * r, the merged file at 3 * r + 1 and the file
  // with the block cut out at 3 * r + 2.
  const auto read = pythonTomlAll(texts);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    SCOPED_TRACE(row.name);
    // Without the block the merge is refused, or the file no longer loads.
    EXPECT_TRUE(TomlHookAppend::merge(texts[3 * r + 2], KimiNotifyHook::blocks()) ==
                    Merge{Conflict{}} ||
                !read[3 * r + 2]);
    // The stop and input hooks go after the untouched text; the legacy block reports prompts.
    EXPECT_EQ(texts[3 * r + 1], row.text + "\n" + stopAndInput + "\n");
    ASSERT_TRUE(read[3 * r]);
    ASSERT_TRUE(read[3 * r + 1]);
    const auto& hooks = (*read[3 * r + 1])["hooks"];
    // The first row ends with the legacy table plus two new ones, which makes 3. The second also
    // has the user's own table, which makes 4.
    ASSERT_EQ(hooks.size(), row.hooks);
    std::size_t prompts = 0;
    for (const auto& hook : hooks) {
      prompts += hook.contains("command") &&
                         AgentPromptHook::capturesPrompt(hook["command"].get<std::string>())
                     ? 1
                     : 0;
    }
    // Exactly one hook may report prompts: none would lose them, and adding the current prompt
    // hook beside the legacy one would report them twice.
    EXPECT_EQ(prompts, 1U);
    EXPECT_EQ(KimiNotifyHook::merge(texts[3 * r + 1]), Merge{AlreadyPresent{}});
  }
  // A file that does not load, where the removal would join a top-level `hooks =` line and a
  // comment carries the prompt marker: merging the written file again must change nothing.
  const std::string broken = "hooks " + legacy + "= 1\n# vesk-prompt=\n";
  EXPECT_EQ(KimiNotifyHook::merge(written(KimiNotifyHook::merge(broken))), Merge{AlreadyPresent{}});
}

// ---------------------------------------------------------------------------------------------
// The installed commands at work: read back from the files by real parsers, run by real
// shells, their output read by the activity monitor.

struct Installed {
  // Names the agent and its event, for example "codex Stop", and is used in failure traces.
  std::string where;
  std::string event;  // done, input, active
  // The shell text as a parser returns it, with the file's quoting and escapes undone, which is
  // what an agent would run.
  std::string command;
};

// Merges into empty files and reads the commands back, three for each of three agents. The list is
// empty if Python could not read the TOML files; the count of 9 in MarkerHooksReachTheMonitor
// catches that.
std::vector<Installed> readInstalledCommands() {
  std::vector<Installed> all;
  const auto read =
      pythonTomlAll({written(CodexNotifyHook::merge("")), written(KimiNotifyHook::merge(""))});
  const auto& codex = read[0];
  const auto& kimi = read[1];
  if (!codex || !kimi) return all;
  const std::array<std::pair<const char*, const char*>, 3> codexEvents{
      {{"Stop", "done"}, {"PermissionRequest", "input"}, {"UserPromptSubmit", "active"}}};
  for (const auto& [event, word] : codexEvents) {
    all.push_back({std::string("codex ") + event, word,
                   (*codex)["hooks"][event][0]["hooks"][0]["command"].get<std::string>()});
  }
  // Kimi's tables carry no key to look them up by, so they are taken by position. The check on the
  // event name guards the assumption that they come in the same order as codexEvents.
  for (std::size_t i = 0; i < codexEvents.size(); ++i) {
    const auto& table = (*kimi)["hooks"][i];
    EXPECT_EQ(table["event"], codexEvents[i].first);
    all.push_back({"kimi " + table["event"].get<std::string>(), codexEvents[i].second,
                   table["command"].get<std::string>()});
  }
  // Dumped and parsed again, so that the commands pass through JSON escaping as they would in a
  // stored settings file.
  const auto claude = Json::parse(ClaudeNotifyHook::merge(Json::object())->dump());
  // Asking for input is called Notification here, where the two TOML files use PermissionRequest.
  const std::array<std::pair<const char*, const char*>, 3> claudeEvents{
      {{"Stop", "done"}, {"Notification", "input"}, {"UserPromptSubmit", "active"}}};
  for (const auto& [event, word] : claudeEvents) {
    all.push_back({std::string("claude ") + event, word,
                   claude["hooks"][event][0]["hooks"][0]["command"].get<std::string>()});
  }
  return all;
}

const std::vector<Installed>& installedCommands() {
  // Computed on first use and kept, so the Python process runs once however many tests ask. A
  // failed check inside it is counted against the test that asked first.
  static const std::vector<Installed> all = readInstalledCommands();
  return all;
}

using Event = AgentActivityMonitor::Event;

// Uses a fresh monitor per call, so that the events of one hook cannot depend on the output of the
// one before.
std::vector<Event> monitorEvents(std::string_view output) {
  AgentActivityMonitor monitor(0);
  return monitor.feed(bytes(output), 5);
}

TEST(AgentSignature, MarkerHooksReachTheMonitor) {
  const auto& installed = installedCommands();
  ASSERT_EQ(installed.size(), 9U);
  test::TempDir dir;
  const auto tty = (dir / "tty").string();
  for (const auto& hook : installed) {
    // The prompt hooks have their own test, because their output depends on the JSON they are
    // given.
    if (hook.event == "active") continue;
    // Two shells, since their built-in printf and quoting may differ and an agent may use either.
    for (const char* shell : {"/bin/sh", "bash"}) {
      SCOPED_TRACE(hook.where + " in " + shell);
      test::writeFile(tty, "");
      // A plain file takes the place of the terminal, so the exact bytes can be read back. The
      // JSON on stdin is ignored by these commands.
      const auto run = test::runProcess({shell, "-c", hook.command}, R"({"hook_event_name":"x"})",
                                        {"PELORAND_TTY=" + tty});
      EXPECT_EQ(run.status, 0);
      // Anything on stdout or stderr would reach the agent that runs the hook, so both must stay
      // empty.
      EXPECT_EQ(run.out + run.err, "");
      const std::string output = test::readFile(tty);
      EXPECT_EQ(output, "\x1b]9999;PelorandAgent=" + hook.event + "\x07");
      const std::vector<Event> expected = hook.event == "done"
                                              ? std::vector<Event>{Event{Event::Finished{0}}}
                                              : std::vector<Event>{Event{Event::NeedsInput{}}};
      EXPECT_EQ(monitorEvents(output), expected);
    }
  }
}

TEST(AgentSignature, PromptHooksReportTheTrimmedPrompt) {
  struct Row {
    std::string_view name;
    std::string json;
    std::string prompt;  // what the report must carry
  };
  // These have 700 characters of one, two and four bytes. The limit of 600 counts characters, so
  // the expected prompts have 600, 1200 and 2400 bytes; a cut by bytes would pass for the first
  // and fail for the others.
  std::string longText, longAccents, longEmoji;
  for (int i = 0; i < 700; ++i) {
    longText += static_cast<char>('a' + i % 26);
    longAccents += "\xc3\xa9";
    longEmoji += "\xf0\x9f\x98\x80";
  }
  std::string first600Accents, first600Emoji;
  for (int i = 0; i < 600; ++i) {
    first600Accents += "\xc3\xa9";
    first600Emoji += "\xf0\x9f\x98\x80";
  }
  // In the list row, the image has no text and the last object has an empty one, so both are
  // dropped. The plain string and the number 3 are kept, which gives "look at this 3".
  const std::vector<Row> rows = {
      {"text", R"({"prompt":"  fix the \"build\"\n","session_id":"s"})", "fix the \"build\""},
      {"list with text objects",
       R"({"prompt":[{"type":"text","text":"look at"},{"type":"image","data":"x"},"this",)"
       R"({"type":"text","text":""},3]})",
       "look at this 3"},
      {"number", R"({"prompt":42})", "42"},
      {"absent", R"({"other":1})", ""},
      {"700 characters", Json{{"prompt", longText}}.dump(), longText.substr(0, 600)},
      {"700 two-byte characters", Json{{"prompt", longAccents}}.dump(), first600Accents},
      {"700 four-byte characters", Json{{"prompt", longEmoji}}.dump(), first600Emoji},
  };
  const auto& installed = installedCommands();
  test::TempDir dir;
  const auto tty = (dir / "tty").string();
  // One prompt report stands for two events, in this order: a turn has started, and the agent is
  // now active.
  const std::vector<Event> started{Event{Event::AgentTurnStarted{}}, Event{Event::BecameActive{}}};
  // Every row with every file's command; the two shells take turns.
  std::size_t turn = 0;
  for (const auto& hook : installed) {
    if (hook.event != "active") continue;
    {
      for (const auto& row : rows) {
        // With 7 rows per hook, an odd number, a row gets the other shell at the next hook. Both
        // shells thus see all rows without doubling the runs.
        const char* shell = turn++ % 2 == 0 ? "/bin/sh" : "bash";
        SCOPED_TRACE(hook.where + " in " + shell + ": " + std::string(row.name));
        test::writeFile(tty, "");
        const auto run =
            test::runProcess({shell, "-c", hook.command}, row.json, {"PELORAND_TTY=" + tty});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out + run.err, "");
        const std::string output = test::readFile(tty);
        // The prompt is compared in encoded form against OpenSSL's base64, which has the same
        // alphabet and padding as Python's, and with no line breaks in either.
        EXPECT_EQ(output, "\x1b]9999;PelorandAgent=active\x07\x1b]1337;vesk-prompt=" +
                              base64(row.prompt) + "\x07");
        EXPECT_EQ(monitorEvents(output), started);
      }
    }
  }
}

TEST(AgentSignature, HooksAreQuietWithoutATerminalOrPython) {
  test::TempDir dir;
  const auto tty = (dir / "tty").string();
  for (const auto& hook : installedCommands()) {
    SCOPED_TRACE(hook.where);
    // No PELORAND_TTY: success, and nothing written anywhere we can see.
    const auto quiet = test::runProcess(
        {"env", "-u", "PELORAND_TTY", "/bin/sh", "-c", hook.command}, R"({"prompt":"hi"})");
    // Without the variable, the output goes to /dev/null, so a user who starts the agent in
    // another terminal sees neither stray escape codes nor a failing hook.
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
    if (hook.event != "active") continue;
    // No python3: the report is still written, with an empty prompt.
    test::writeFile(tty, "");
    // The shell is started by its full path and has printf built in, so an unusable PATH takes
    // away python3 alone. The complaint about the missing command is sent to /dev/null.
    const auto bare = test::runProcess({"/bin/sh", "-c", hook.command}, R"({"prompt":"hi"})",
                                       {"PELORAND_TTY=" + tty, "PATH=/nonexistent"});
    EXPECT_EQ(bare.status, 0);
    // The marker still arrives, so the agent is shown as active even when its prompt cannot be
    // read.
    EXPECT_EQ(test::readFile(tty), "\x1b]9999;PelorandAgent=active\x07\x1b]1337;vesk-prompt=\x07");
  }
}

}  // namespace
}  // namespace vesk
