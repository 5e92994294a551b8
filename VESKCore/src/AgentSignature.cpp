#include <vesk/core/AgentSignature.hpp>

#include <toml++/toml.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace vesk {

namespace {

using Kind = AgentDetector::Kind;

constexpr std::uint8_t bit(Kind kind) {
  return static_cast<std::uint8_t>(1U << static_cast<unsigned>(kind));
}
constexpr std::uint8_t allKinds = 0x1F;

// Our choice for the second Claude Code signature: the address of Claude Code on the web,
// which the agent prints when it points the user at a web session.
constexpr std::string_view claudeWebAddress = "claude.ai/code";

// The texts are found without decoding: they are ASCII, and UTF-8 decoding with replacement
// turns ASCII bytes into themselves and nothing else into ASCII, so a text occurs in the
// decoded window exactly when its bytes occur in the raw window.
//
// Each needle is first spotted by an anchor, two or three of its bytes at fixed distances,
// which vector compares (SSE2, or AVX2 when the CPU has it) test for 16 or 32 positions at
// once; candidates are then compared whole.
enum class Anchor {
  cod,   // 'C', then 'd' two bytes on: "Code", "Codex"
  cl,    // "CL"
  dot,   // '.', then '/' three bytes on
  dash,  // '-', then 'l' two bytes on
  ider,  // "id", then 'r' three bytes on
};

struct Needle {
  std::string_view text;
  Kind kind;
  Anchor anchor;
  std::size_t offset;  // of the anchor's first byte in `text`
  bool title;          // the end of a window title, not a signature text
};

constexpr std::array<Needle, 10> needles{{
    {"Welcome to Claude Code", Kind::claudeCode, Anchor::cod, 18, false},
    {claudeWebAddress, Kind::claudeCode, Anchor::dot, 6, false},
    {"Claude Code", Kind::claudeCode, Anchor::cod, 7, true},
    {"OpenAI Codex", Kind::codex, Anchor::cod, 7, false},
    {"Codex CLI", Kind::codex, Anchor::cod, 0, false},
    {"Kimi Code", Kind::kimi, Anchor::cod, 5, false},
    {"Gemini CLI", Kind::gemini, Anchor::cl, 7, false},
    {"gemini-cli", Kind::gemini, Anchor::dash, 6, false},
    {"Aider v", Kind::aider, Anchor::ider, 1, false},
    {"aider chat", Kind::aider, Anchor::ider, 1, false},
}};

constexpr bool anchorHolds(std::string_view s, std::size_t i, Anchor anchor) {
  const auto at = [&](std::size_t k) { return i + k < s.size() ? s[i + k] : '\0'; };
  switch (anchor) {
    case Anchor::cod:
      return at(0) == 'C' && at(2) == 'd';
    case Anchor::cl:
      return at(0) == 'C' && at(1) == 'L';
    case Anchor::dot:
      return at(0) == '.' && at(3) == '/';
    case Anchor::dash:
      return at(0) == '-' && at(2) == 'l';
    case Anchor::ider:
      return at(0) == 'i' && at(1) == 'd' && at(3) == 'r';
  }
  return false;
}

constexpr bool needlesAnchored() {
  for (const auto& needle : needles) {
    if (!anchorHolds(needle.text, needle.offset, needle.anchor)) return false;
  }
  return true;
}
static_assert(needlesAnchored());

// Longest needle; an occurrence that straddles a chunk seam starts at most this far back.
constexpr std::size_t longestNeedle = 22;

// A title match starts with ESC "]0;" and has at most 8 characters before "Claude Code"; a
// character is at most 4 bytes (a replaced invalid sequence at most 3).
constexpr std::size_t titleLookBack = 4 + 8 * 4;

const icu::RegexPattern& titlePattern() {
  static const icu::RegexPattern* const pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    const auto text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(AgentDetector::claudeTitle.data(),
                         static_cast<std::int32_t>(AgentDetector::claudeTitle.size())));
    auto* compiled = icu::RegexPattern::compile(text, 0, where, status);
    if (U_FAILURE(status) || compiled == nullptr) std::abort();  // a constant: a build fault
    return compiled;
  }();
  return *pattern;
}

// Whether a title match starts at the first byte of `bytes`. Decoding from an ESC does not
// depend on what came before it, so this agrees with a search of the whole decoded window.
bool titleStartsAt(std::span<const std::uint8_t> bytes) {
  const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(
      reinterpret_cast<const char*>(bytes.data()), static_cast<std::int32_t>(bytes.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(titlePattern().matcher(text, status));
  if (U_FAILURE(status) || !matcher) return false;
  const bool found = matcher->lookingAt(status);
  return U_SUCCESS(status) && found;
}

// The needles of each anchor, by index into `needles`.
constexpr auto needlesOf(Anchor anchor) {
  std::array<std::size_t, needles.size()> list{};
  std::size_t count = 0;
  for (std::size_t k = 0; k < needles.size(); ++k) {
    if (needles[k].anchor == anchor) list[count++] = k;
  }
  return std::pair{list, count};
}

template <Anchor anchor, class OnHit>
void tryNeedles(const std::uint8_t* b, std::size_t n, std::size_t i, OnHit& onHit) {
  static constexpr auto group = needlesOf(anchor);
  for (std::size_t g = 0; g < group.second; ++g) {
    const Needle& needle = needles[group.first[g]];
    if (i < needle.offset) continue;
    const std::size_t start = i - needle.offset;
    const std::size_t size = needle.text.size();
    // First and last byte reject nearly every near miss before the full compare.
    if (start + size > n || b[start] != static_cast<std::uint8_t>(needle.text.front()) ||
        b[start + size - 1] != static_cast<std::uint8_t>(needle.text.back())) {
      continue;
    }
    if (std::memcmp(b + start, needle.text.data(), size) == 0) onHit(needle, start);
  }
}

template <class OnHit>
void candidate(const std::uint8_t* b, std::size_t n, std::size_t i, OnHit& onHit) {
  // Bytes the needles of an anchor share next to it ("Code", "CLI", ".ai/", "-cli", "ider")
  // turn most candidates away before any needle is tried.
  const auto at = [&](std::size_t k) -> int { return i + k < n ? b[i + k] : -1; };
  switch (b[i]) {
    case 'C':
      if (at(2) == 'd' && at(1) == 'o' && at(3) == 'e') tryNeedles<Anchor::cod>(b, n, i, onHit);
      if (at(1) == 'L' && at(2) == 'I') tryNeedles<Anchor::cl>(b, n, i, onHit);
      break;
    case '.':
      if (at(3) == '/' && at(1) == 'a' && at(2) == 'i') tryNeedles<Anchor::dot>(b, n, i, onHit);
      break;
    case '-':
      if (at(2) == 'l' && at(1) == 'c' && at(3) == 'i') tryNeedles<Anchor::dash>(b, n, i, onHit);
      break;
    case 'i':
      if (at(1) == 'd' && at(3) == 'r' && at(2) == 'e') tryNeedles<Anchor::ider>(b, n, i, onHit);
      break;
    default:
      break;
  }
}

// Whether p[0..3] hold one of the anchors.
inline bool anchorAt(const std::uint8_t* p) {
  return (p[0] == 'C' && (p[2] == 'd' || p[1] == 'L')) || (p[0] == '.' && p[3] == '/') ||
         (p[0] == '-' && p[2] == 'l') || (p[0] == 'i' && p[1] == 'd' && p[3] == 'r');
}

// The positions j < count with an anchor at b + j, into `out`; reads b[0, count + 3).
using Collector = std::size_t (*)(const std::uint8_t* b, std::size_t count, std::uint16_t* out);

[[maybe_unused]] std::size_t collectScalar(const std::uint8_t* b, std::size_t count,
                                           std::uint16_t* out) {
  std::size_t found = 0;
  for (std::size_t j = 0; j < count; ++j) {
    if (anchorAt(b + j)) out[found++] = static_cast<std::uint16_t>(j);
  }
  return found;
}

#if defined(__SSE2__)
// One collector body for SSE2 (16 positions per step) and AVX2 (32), which differ only in
// the intrinsics' prefix and vector type. No lambdas: they would not inherit the AVX2 target.
#define VESK_COLLECT(LANES, VEC, P, SUFFIX)                                                      \
  const VEC bigC = P##_set1_epi8('C'), d = P##_set1_epi8('d'), bigL = P##_set1_epi8('L');        \
  const VEC dot = P##_set1_epi8('.'), slash = P##_set1_epi8('/'), dash = P##_set1_epi8('-');     \
  const VEC l = P##_set1_epi8('l'), smallI = P##_set1_epi8('i'), r = P##_set1_epi8('r');         \
  std::size_t found = 0;                                                                         \
  std::size_t j = 0;                                                                             \
  for (; j + (LANES) <= count; j += (LANES)) {                                                   \
    const VEC v0 = P##_loadu_##SUFFIX(reinterpret_cast<const VEC*>(b + j));                      \
    const VEC v1 = P##_loadu_##SUFFIX(reinterpret_cast<const VEC*>(b + j + 1));                  \
    const VEC v2 = P##_loadu_##SUFFIX(reinterpret_cast<const VEC*>(b + j + 2));                  \
    const VEC v3 = P##_loadu_##SUFFIX(reinterpret_cast<const VEC*>(b + j + 3));                  \
    const VEC c =                                                                                \
        P##_and_##SUFFIX(P##_cmpeq_epi8(v0, bigC),                                               \
                         P##_or_##SUFFIX(P##_cmpeq_epi8(v2, d), P##_cmpeq_epi8(v1, bigL)));      \
    const VEC dotted = P##_and_##SUFFIX(P##_cmpeq_epi8(v0, dot), P##_cmpeq_epi8(v3, slash));     \
    const VEC dashed = P##_and_##SUFFIX(P##_cmpeq_epi8(v0, dash), P##_cmpeq_epi8(v2, l));        \
    const VEC ider =                                                                             \
        P##_and_##SUFFIX(P##_and_##SUFFIX(P##_cmpeq_epi8(v0, smallI), P##_cmpeq_epi8(v1, d)),    \
                         P##_cmpeq_epi8(v3, r));                                                 \
    const VEC hits = P##_or_##SUFFIX(P##_or_##SUFFIX(c, dotted), P##_or_##SUFFIX(dashed, ider)); \
    for (auto mask = static_cast<std::uint32_t>(P##_movemask_epi8(hits)); mask != 0;             \
         mask &= mask - 1) {                                                                     \
      out[found++] =                                                                             \
          static_cast<std::uint16_t>(j + static_cast<std::size_t>(__builtin_ctz(mask)));         \
    }                                                                                            \
  }                                                                                              \
  for (; j < count; ++j) {                                                                       \
    if (anchorAt(b + j)) out[found++] = static_cast<std::uint16_t>(j);                           \
  }                                                                                              \
  return found

std::size_t collectSse2(const std::uint8_t* b, std::size_t count, std::uint16_t* out) {
  VESK_COLLECT(16, __m128i, _mm, si128);
}

#if defined(__GNUC__) && !defined(__AVX2__)
#define VESK_HAVE_AVX2_CLONE 1
__attribute__((target("avx2"))) std::size_t collectAvx2(const std::uint8_t* b, std::size_t count,
                                                        std::uint16_t* out) {
  VESK_COLLECT(32, __m256i, _mm256, si256);
}
#endif
#undef VESK_COLLECT
#endif

Collector collector() {
#if defined(VESK_HAVE_AVX2_CLONE)
  static const Collector chosen = __builtin_cpu_supports("avx2") ? collectAvx2 : collectSse2;
  return chosen;
#elif defined(__SSE2__)
  return collectSse2;
#else
  return collectScalar;
#endif
}

// Calls onHit(needle, start) for every needle occurrence that lies wholly in b[0, n).
template <class OnHit>
void findNeedles(const std::uint8_t* b, std::size_t n, OnHit&& onHit) {
  constexpr std::size_t block = 4096;  // positions per collector call
  std::size_t i = 0;
  if (n > 3) {
    const Collector collect = collector();
    std::array<std::uint16_t, block> hits;
    const std::size_t limit = n - 3;  // positions whose four anchor bytes are all in range
    while (i < limit) {
      const std::size_t count = std::min(block, limit - i);
      const std::size_t found = collect(b + i, count, hits.data());
      for (std::size_t k = 0; k < found; ++k) candidate(b, n, i + hits[k], onHit);
      i += count;
    }
  }
  for (; i < n; ++i) candidate(b, n, i, onHit);
}

}  // namespace

std::span<const AgentDetector::Signature> AgentDetector::signatures() {
  static const std::vector<Signature> table{
      {Kind::claudeCode, {"Welcome to Claude Code", claudeWebAddress}},
      {Kind::codex, {"OpenAI Codex", "Codex CLI"}},
      {Kind::kimi, {"Kimi Code"}},
      {Kind::gemini, {"Gemini CLI", "gemini-cli"}},
      {Kind::aider, {"Aider v", "aider chat"}},
  };
  return table;
}

void AgentDetector::saw(Kind kind, std::uint64_t start) {
  auto& last = lastSeen_[static_cast<std::size_t>(kind)];
  if (!last || *last < start) last = start;
}

void AgentDetector::scan(std::span<const std::uint8_t> chunk) {
  const std::uint64_t base = total_;
  const std::uint64_t tailStart = base - tailLength_;
  // Bytes at stream positions [tailStart, base + chunk.size()).
  const auto byteAt = [&](std::uint64_t pos) {
    return pos < base ? tail_[static_cast<std::size_t>(pos - tailStart)]
                      : chunk[static_cast<std::size_t>(pos - base)];
  };

  const auto hit = [&](const Needle& needle, std::uint64_t start) {
    if (!needle.title) {
      saw(needle.kind, start);
      return;
    }
    const std::uint64_t from =
        std::max(tailStart, start >= titleLookBack ? start - titleLookBack : std::uint64_t{0});
    const std::uint64_t end = start + needle.text.size();
    std::array<std::uint8_t, titleLookBack + longestNeedle> segment{};
    const auto length = static_cast<std::size_t>(end - from);
    for (std::size_t k = 0; k < length; ++k) segment[k] = byteAt(from + k);
    for (std::size_t k = 0; k + 4 <= length; ++k) {
      if (std::memcmp(segment.data() + k, "\x1b]0;", 4) == 0 &&
          titleStartsAt(std::span(segment).subspan(k, length - k))) {
        saw(Kind::claudeCode, from + k);
      }
    }
  };

  // Occurrences that start in the kept tail and end in this chunk.
  if (tailLength_ > 0 && !chunk.empty()) {
    std::array<std::uint8_t, 2 * keep> seam{};
    const std::size_t head = std::min(chunk.size(), keep);
    std::copy_n(tail_.begin(), tailLength_, seam.begin());
    std::copy_n(chunk.begin(), head, seam.begin() + static_cast<std::ptrdiff_t>(tailLength_));
    findNeedles(seam.data(), tailLength_ + head, [&](const Needle& needle, std::size_t start) {
      if (start < tailLength_ && start + needle.text.size() > tailLength_) {
        hit(needle, tailStart + start);
      }
    });
  }
  findNeedles(chunk.data(), chunk.size(),
              [&](const Needle& needle, std::size_t start) { hit(needle, base + start); });

  // Keep the last `keep` bytes of the stream.
  if (chunk.size() >= keep) {
    std::copy_n(chunk.end() - keep, keep, tail_.begin());
    tailLength_ = keep;
  } else {
    const std::size_t drop =
        tailLength_ + chunk.size() > keep ? tailLength_ + chunk.size() - keep : 0;
    std::copy(tail_.begin() + static_cast<std::ptrdiff_t>(drop),
              tail_.begin() + static_cast<std::ptrdiff_t>(tailLength_), tail_.begin());
    tailLength_ -= drop;
    std::copy(chunk.begin(), chunk.end(), tail_.begin() + static_cast<std::ptrdiff_t>(tailLength_));
    tailLength_ += chunk.size();
  }
  total_ = base + chunk.size();
}

std::optional<AgentDetector::Kind> AgentDetector::feed(std::span<const std::uint8_t> chunk) {
  if (found_ == allKinds) return std::nullopt;
  scan(chunk);
  for (const Kind kind : allCases) {
    if ((found_ & bit(kind)) != 0) continue;
    const auto& last = lastSeen_[static_cast<std::size_t>(kind)];
    // Still in the window: the window holds stream positions [total - window, total).
    if (last && *last + window >= total_) {
      found_ = static_cast<std::uint8_t>(found_ | bit(kind));
      return kind;
    }
  }
  return std::nullopt;
}

void AgentDetector::reset() { *this = AgentDetector{}; }

std::string_view toString(AgentDetector::Kind kind) {
  switch (kind) {
    case Kind::claudeCode:
      return "claudeCode";
    case Kind::codex:
      return "codex";
    case Kind::kimi:
      return "kimi";
    case Kind::gemini:
      return "gemini";
    case Kind::aider:
      return "aider";
  }
  return "claudeCode";
}

std::optional<AgentDetector::Kind> parseAgentKind(std::string_view rawValue) {
  for (const Kind kind : AgentDetector::allCases) {
    if (toString(kind) == rawValue) return kind;
  }
  return std::nullopt;
}

std::string_view displayName(AgentDetector::Kind kind) {
  switch (kind) {
    case Kind::claudeCode:
      return "Claude Code";
    case Kind::codex:
      return "Codex";
    case Kind::kimi:
      return "Kimi Code";
    case Kind::gemini:
      return "Gemini CLI";
    case Kind::aider:
      return "Aider";
  }
  return "Claude Code";
}

bool hasDeterministicHook(AgentDetector::Kind kind) { return configFile(kind).has_value(); }

std::optional<std::string_view> configFile(AgentDetector::Kind kind) {
  switch (kind) {
    case Kind::claudeCode:
      return "~/.claude/settings.json";
    case Kind::codex:
      return "~/.codex/config.toml";
    case Kind::kimi:
      return "~/.kimi-code/config.toml";
    case Kind::gemini:
    case Kind::aider:
      return std::nullopt;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Hook commands

namespace {

constexpr std::string_view ttyRedirect = R"( > "${PELORAND_TTY:-/dev/null}" 2>/dev/null; true)";

std::string markerCommand(std::string_view event, char quote) {
  std::string text = "printf ";
  text += quote;
  text += R"(\033]9999;PelorandAgent=)";
  text += event;
  text += R"(\007)";
  text += quote;
  text += ttyRedirect;
  return text;
}

std::string promptCommand(std::string_view program, std::string_view event) {
  std::string text = R"cmd(P=$(python3 -c ")cmd";
  text += program;
  text += R"cmd(" 2>/dev/null); printf '\033]9999;PelorandAgent=)cmd";
  text += event;
  text += R"cmd(\007\033]1337;)cmd";
  text += AgentPromptHook::promptOSC;
  text += R"cmd(%s\007' "$P")cmd";
  text += ttyRedirect;
  return text;
}

}  // namespace

namespace AgentPromptHook {

std::string submitCommand(std::string_view event, std::string_view jsonField) {
  std::string program = R"(import sys,json,base64;d=json.load(sys.stdin);v=d.get(')";
  program += jsonField;
  program +=
      R"(','');v=' '.join(filter(None,(x.get('text','') if isinstance(x,dict) else str(x) for x in v))) if isinstance(v,list) else str(v);p=v.strip()[:600];sys.stdout.write(base64.b64encode(p.encode()).decode()))";
  return promptCommand(program, event);
}

std::string legacySubmitCommand(std::string_view event, std::string_view jsonField) {
  std::string program = R"(import sys,json,base64;d=json.load(sys.stdin);p=str(d.get(')";
  program += jsonField;
  program += R"(','')).strip()[:600];sys.stdout.write(base64.b64encode(p.encode()).decode()))";
  return promptCommand(program, event);
}

bool capturesPrompt(std::string_view command) {
  return command.find(promptOSC) != std::string_view::npos;
}

bool acceptsAsLabel(std::string_view prompt, bool humanSubmitted) {
  if (!humanSubmitted) return false;
  // Trim Unicode white space (line ends included) from both ends; bytes that are not UTF-8
  // count as text.
  const auto* s = reinterpret_cast<const std::uint8_t*>(prompt.data());
  const auto length = static_cast<std::int32_t>(prompt.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  if (end <= begin) return false;
  const auto trimmed =
      prompt.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
  return !trimmed.starts_with("<task-notification") && !trimmed.starts_with("<system-reminder");
}

}  // namespace AgentPromptHook

// ---------------------------------------------------------------------------------------------
// Claude Code settings.json

namespace ClaudeNotifyHook {

namespace {

using Json = nlohmann::ordered_json;

bool isListOfObjects(const Json& value) {
  return value.is_array() &&
         std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_object(); });
}

bool isOurs(const Json& entry) {
  const auto hooks = entry.find("hooks");
  if (hooks == entry.end() || !isListOfObjects(*hooks)) return false;
  return std::any_of(hooks->begin(), hooks->end(), [](const Json& hook) {
    const auto command = hook.find("command");
    return command != hook.end() && command->is_string() &&
           command->get_ref<const std::string&>().find(ownMarker) != std::string::npos;
  });
}

// Installs `command` under `event`; true when `hooks` changed.
bool ensure(Json& hooks, const std::string& event, std::optional<std::string_view> matcher,
            const std::string& command) {
  const auto existing = hooks.find(event);
  if (existing != hooks.end() && !isListOfObjects(*existing)) return false;
  Json entries = existing != hooks.end() ? *existing : Json::array();

  Json fresh = Json::object();
  if (matcher) fresh["matcher"] = std::string(*matcher);
  fresh["hooks"] = Json::array({Json{{"type", "command"}, {"command", command}}});

  const auto ours = std::find_if(entries.begin(), entries.end(), isOurs);
  if (ours == entries.end()) {
    entries.push_back(std::move(fresh));
  } else {
    const Json& first = (*ours)["hooks"].front();
    const auto current = first.find("command");
    if (current != first.end() && current->is_string() &&
        current->get_ref<const std::string&>() == command) {
      return false;
    }
    *ours = std::move(fresh);
  }
  hooks[event] = std::move(entries);
  return true;
}

}  // namespace

std::string command(std::string_view event) { return markerCommand(event, '\''); }

std::optional<nlohmann::ordered_json> merge(const nlohmann::ordered_json& settings) {
  if (!settings.is_object()) return std::nullopt;
  try {
    const auto current = settings.find("hooks");
    Json hooks = current != settings.end() && current->is_object() ? *current : Json::object();
    bool changed = ensure(hooks, "Stop", std::nullopt, command("done"));
    changed = ensure(hooks, "Notification", notifyMatcher, command("input")) || changed;
    changed = ensure(hooks, "UserPromptSubmit", std::nullopt,
                     AgentPromptHook::submitCommand("active", "prompt")) ||
              changed;
    if (!changed) return std::nullopt;
    Json result = settings;
    result["hooks"] = std::move(hooks);
    return result;
  } catch (const std::exception&) {
    return std::nullopt;  // only allocation can fail here
  }
}

}  // namespace ClaudeNotifyHook

// ---------------------------------------------------------------------------------------------
// TOML files

namespace TomlHookAppend {

namespace {

bool parsesAsToml(std::string_view text) {
  try {
#if TOML_EXCEPTIONS
    (void)toml::parse(text);
    return true;
#else
    return static_cast<bool>(toml::parse(text));
#endif
  } catch (const std::exception&) {
    return false;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A `hooks = ...` line before the first table header. A CR before the LF belongs to the line
// end, so CR LF files are read like LF files.
bool definesTopLevelHooks(std::string_view text) {
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto lf = text.find('\n', from);
    auto line =
        text.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trimBlanks(line);
    if (line.starts_with('[')) return false;
    if (line.starts_with("hooks") && trimBlanks(line.substr(5)).starts_with('=')) return true;
    if (lf == std::string_view::npos) break;
    from = lf + 1;
  }
  return false;
}

// `textParses` is whether the file as the user has it parses: a merge must not turn a file
// the agent can load into one it cannot.
Merge mergeChecked(std::string_view text, std::span<const Block> blocks, bool textParses) {
  std::vector<Block> missing;
  for (const auto& block : blocks) {
    if (text.find(block.marker) == std::string_view::npos) missing.push_back(block);
  }
  if (missing.empty()) return AlreadyPresent{};
  if (definesTopLevelHooks(text)) return Conflict{};

  std::string result(text);
  if (!text.empty()) result += text.ends_with('\n') ? "\n" : "\n\n";
  result += joined(missing);
  result += '\n';
  if (textParses && !parsesAsToml(result)) return Conflict{};
  return Write{std::move(result)};
}

}  // namespace

std::string basicString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string joined(std::span<const Block> blocks) {
  std::string out(sectionHeader);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += blocks[i].toml;
  }
  return out;
}

Merge merge(std::string_view text, std::span<const Block> blocks) {
  return mergeChecked(text, blocks, parsesAsToml(text));
}

}  // namespace TomlHookAppend

namespace {

using TomlHookAppend::basicString;
using TomlHookAppend::Block;

std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

}  // namespace

namespace CodexNotifyHook {

std::string command(std::string_view event) { return markerCommand(event, '"'); }

const std::vector<Block>& blocks() {
  static const std::vector<Block> table{
      {"PelorandAgent=done", lines({"[[hooks.Stop]]", "[[hooks.Stop.hooks]]", R"(type = "command")",
                                    "command = '" + command("done") + "'"})},
      {"PelorandAgent=input",
       lines({"[[hooks.PermissionRequest]]", "[[hooks.PermissionRequest.hooks]]",
              R"(type = "command")", "command = '" + command("input") + "'"})},
      {std::string(AgentPromptHook::promptOSC),
       lines({"[[hooks.UserPromptSubmit]]", "[[hooks.UserPromptSubmit.hooks]]",
              R"(type = "command")",
              "command = " + basicString(AgentPromptHook::submitCommand("active", "prompt"))})},
  };
  return table;
}

const std::string& hookBlock() {
  static const std::string text = TomlHookAppend::joined(blocks());
  return text;
}

TomlHookAppend::Merge merge(std::string_view text) { return TomlHookAppend::merge(text, blocks()); }

}  // namespace CodexNotifyHook

namespace KimiNotifyHook {

namespace {

std::string legacyLines(std::string_view lineEnd) {
  std::string out = "[[hooks]]";
  out += lineEnd;
  out += R"(event = "UserPromptSubmit")";
  out += lineEnd;
  out += "command = " + basicString(AgentPromptHook::legacySubmitCommand("active", "prompt"));
  return out;
}

// Removes every legacy block, LF or CR LF, also one that ends the file without its final
// line end, until none is left (a removal can join the pieces of another).
std::string withoutLegacy(std::string_view text) {
  static const std::array<std::string, 2> bodies{legacyLines("\n"), legacyLines("\r\n")};
  static const std::array<std::string_view, 2> ends{"\n", "\r\n"};
  std::string out(text);
  for (bool removed = true; removed;) {
    removed = false;
    for (std::size_t v = 0; v < bodies.size(); ++v) {
      const std::string block = bodies[v] + std::string(ends[v]);
      for (auto at = out.find(block); at != std::string::npos; at = out.find(block, at)) {
        out.erase(at, block.size());
        removed = true;
      }
      if (out.ends_with(bodies[v])) {
        out.erase(out.size() - bodies[v].size());
        removed = true;
      }
    }
  }
  return out;
}

}  // namespace

const std::vector<Block>& blocks() {
  static const std::vector<Block> table{
      {"PelorandAgent=done", lines({"[[hooks]]", R"(event = "Stop")",
                                    "command = " + basicString(CodexNotifyHook::command("done"))})},
      {"PelorandAgent=input",
       lines({"[[hooks]]", R"(event = "PermissionRequest")",
              "command = " + basicString(CodexNotifyHook::command("input"))})},
      {std::string(AgentPromptHook::promptOSC),
       lines({"[[hooks]]", R"(event = "UserPromptSubmit")",
              "command = " + basicString(AgentPromptHook::submitCommand("active", "prompt"))})},
  };
  return table;
}

const std::string& hookBlock() {
  static const std::string text = TomlHookAppend::joined(blocks());
  return text;
}

const std::string& legacyBlock() {
  static const std::string text = legacyLines("\n") + "\n";
  return text;
}

TomlHookAppend::Merge merge(std::string_view text) {
  const bool textParses = TomlHookAppend::parsesAsToml(text);
  const std::string reduced = withoutLegacy(text);
  if (reduced.size() == text.size())
    return TomlHookAppend::mergeChecked(text, blocks(), textParses);
  auto result = TomlHookAppend::mergeChecked(reduced, blocks(), textParses);
  if (std::holds_alternative<TomlHookAppend::AlreadyPresent>(result)) {
    // Only the legacy block had to go.
    if (textParses && !TomlHookAppend::parsesAsToml(reduced)) {
      return TomlHookAppend::Conflict{};
    }
    return TomlHookAppend::Write{reduced};
  }
  // A conflict stays one: merging into the text with the legacy block would keep that block
  // beside the current one, and every prompt would be reported twice.
  return result;
}

}  // namespace KimiNotifyHook

}  // namespace vesk
