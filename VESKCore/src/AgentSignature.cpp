#include "VectorLevel.hpp"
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
#include <utility>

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
// Each needle is spotted by a fingerprint, four of its bytes chosen to be rare in ordinary
// output (the words "Code", "CLI" or "aider" alone are common). A position gets a bucket bit
// when the bytes there could be the fingerprint of a needle of that bucket; per-byte tables
// make that one lookup per fingerprint byte, done for 64 or 32 positions at once by vector
// table lookups. Only positions with a bucket bit are compared whole, so near misses die
// inside the vector filter; ordinary output has about one per several kilobytes.
struct Needle {
  std::string_view text;
  Kind kind;
  bool title;          // the end of a window title, not a signature text
  unsigned bucket;     // 0-7
  std::size_t offset;  // of the fingerprint in `text`
};

// The fingerprint's bytes, at these distances from its first: four lookups cover five
// bytes, which keeps out more near misses than four in a row ("de C" is common, "ude?C" is
// not).
constexpr std::array<std::size_t, 4> slots{0, 1, 2, 4};
constexpr std::size_t fingerprintSize = slots.size();
constexpr std::size_t fingerprintSpan = slots.back() + 1;

// Needles that share a bucket share their fingerprint except in its first byte, so a bucket
// admits few byte mixes that no needle has.
constexpr std::array<Needle, 10> needles{{
    {"Welcome to Claude Code", Kind::claudeCode, false, 0, 14},  // "ude?C"
    {"Claude Code", Kind::claudeCode, true, 0, 3},               // "ude?C"
    {claudeWebAddress, Kind::claudeCode, false, 1, 6},           // ".ai?c"
    {"OpenAI Codex", Kind::codex, false, 2, 4},                  // "AI ?o"
    {"Codex CLI", Kind::codex, false, 3, 4},                     // "x C?I"
    {"Gemini CLI", Kind::gemini, false, 3, 5},                   // "i C?I"
    {"Kimi Code", Kind::kimi, false, 4, 1},                      // "imi?C"
    {"gemini-cli", Kind::gemini, false, 5, 5},                   // "i-c?i"
    {"Aider v", Kind::aider, false, 6, 0},                       // "Aid?r"
    {"aider chat", Kind::aider, false, 7, 5},                    // " ch?t"
}};

// Bucket bits by byte, for each of the fingerprint's four bytes. The vector filters look up
// smaller tables that admit a few more bytes: by the low six bits of the byte (64 entries,
// one vpermb), or by its low and high nibble (16 entries, two pshufb, whose product admits
// a few more mixes). Extra hits cost only a comparison.
struct FingerprintTables {
  std::array<std::array<std::uint8_t, 256>, fingerprintSize> byByte{};
  std::array<std::array<std::uint8_t, 64>, fingerprintSize> low6{};
  std::array<std::array<std::uint8_t, 16>, fingerprintSize> low{};
  std::array<std::array<std::uint8_t, 16>, fingerprintSize> high{};
};

constexpr FingerprintTables fingerprintTables = [] {
  FingerprintTables t;
  for (const auto& needle : needles) {
    const auto bucket = static_cast<std::uint8_t>(1U << needle.bucket);
    for (std::size_t k = 0; k < fingerprintSize; ++k) {
      const auto c = static_cast<std::uint8_t>(needle.text[needle.offset + slots[k]]);
      t.byByte[k][c] = static_cast<std::uint8_t>(t.byByte[k][c] | bucket);
      t.low6[k][c & 63U] = static_cast<std::uint8_t>(t.low6[k][c & 63U] | bucket);
      t.low[k][c & 15U] = static_cast<std::uint8_t>(t.low[k][c & 15U] | bucket);
      t.high[k][c >> 4U] = static_cast<std::uint8_t>(t.high[k][c >> 4U] | bucket);
    }
  }
  return t;
}();

// Longest needle; an occurrence that straddles a chunk seam starts at most this far back.
constexpr std::size_t longestNeedle = 22;

constexpr bool needlesFit() {
  for (const auto& needle : needles) {
    if (needle.bucket > 7 || needle.offset + fingerprintSpan > needle.text.size() ||
        needle.text.size() > longestNeedle) {
      return false;
    }
    for (const char c : needle.text) {
      // ASCII, and the filters pad with zeros, which must find no bucket in any table.
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x10 || u >= 0x80 || (u & 63U) == 0) return false;
    }
  }
  return true;
}
static_assert(needlesFit());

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

// A filter hit: the position in the upper bits, its bucket bits in the low byte.
using Hit = std::uint32_t;

// The hits at positions j < count of b, into `out`; reads b[0, min(count + 4, size)) and
// treats bytes from `size` on as zeros. count <= size.
using Collector = std::size_t (*)(const std::uint8_t* b, std::size_t count, std::size_t size,
                                  Hit* out);

std::size_t collectScalar(const std::uint8_t* b, std::size_t count, std::size_t size, Hit* out) {
  const auto& t = fingerprintTables.byByte;
  constexpr std::size_t s1 = slots[1], s2 = slots[2], s3 = slots[3];
  std::size_t found = 0;
  std::size_t j = 0;
  // All four lookups for every position: early exits would be branches on text bytes.
  const std::size_t whole = std::min(count, size >= s3 ? size - s3 : 0);
  for (; j < whole; ++j) {
    const unsigned buckets = t[0][b[j]] & t[1][b[j + s1]] & t[2][b[j + s2]] & t[3][b[j + s3]];
    if (buckets != 0) out[found++] = static_cast<Hit>(j << 8U | buckets);
  }
  for (; j < count; ++j) {
    unsigned buckets = 0xFFU;
    for (std::size_t k = 0; k < fingerprintSize; ++k) {
      buckets &= j + slots[k] < size ? t[k][b[j + slots[k]]] : 0U;
    }
    if (buckets != 0) out[found++] = static_cast<Hit>(j << 8U | buckets);
  }
  return found;
}

// Appends a hit for each set bit of `hits`, taking its buckets from lanes[bit].
inline std::size_t emitHits(std::size_t j, std::uint64_t hits, const std::uint8_t* lanes, Hit* out,
                            std::size_t found) {
  for (; hits != 0; hits &= hits - 1) {
    const auto lane = static_cast<std::size_t>(__builtin_ctzll(hits));
    out[found++] = static_cast<Hit>((j + lane) << 8U | lanes[lane]);
  }
  return found;
}

// A mask of the lowest n - minus bits, the count saturated to [0, 64].
constexpr std::uint64_t lowBits(std::size_t n, std::size_t minus = 0) {
  if (n <= minus) return 0;
  n -= minus;
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VESK_X86_FILTERS 1

// The intrinsics are spelled out in each function: lambdas and helpers would not inherit
// the target attribute.

// One 64-entry table lookup (vpermb) per byte and fingerprint position. The shuffle unit
// bounds the speed; vpermb measured a little faster than a 128-entry two-table vpermi2b.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t collectAvx512(
    const std::uint8_t* b, std::size_t count, std::size_t size, Hit* out) {
  const __mmask64 all = ~__mmask64{0};  // the unmasked form trips a false GCC 12 warning
  const __m512i lo0 = _mm512_loadu_si512(fingerprintTables.low6[0].data());
  const __m512i lo1 = _mm512_loadu_si512(fingerprintTables.low6[1].data());
  const __m512i lo2 = _mm512_loadu_si512(fingerprintTables.low6[2].data());
  const __m512i lo3 = _mm512_loadu_si512(fingerprintTables.low6[3].data());
  alignas(64) std::array<std::uint8_t, 128> lanes;
  std::size_t found = 0;
  constexpr std::size_t s1 = slots[1], s2 = slots[2], s3 = slots[3];
  // Positions whose fingerprint bytes are all below `size`.
  const std::size_t whole = std::min(count, size >= s3 ? size - s3 : 0);
  std::size_t j = 0;
  // Two blocks per step and one branch on their joint mask: hits are rare.
  for (; j + 128 <= whole; j += 128) {
    const std::uint8_t* p = b + j;
    const __m512i a = _mm512_ternarylogic_epi32(
        _mm512_maskz_permutexvar_epi8(all, _mm512_loadu_si512(p), lo0),
        _mm512_maskz_permutexvar_epi8(all, _mm512_loadu_si512(p + s1), lo1),
        _mm512_maskz_permutexvar_epi8(all, _mm512_loadu_si512(p + s2), lo2), 0x80);
    const __m512i a3 = _mm512_maskz_permutexvar_epi8(all, _mm512_loadu_si512(p + s3), lo3);
    const __m512i c = _mm512_ternarylogic_epi32(
        _mm512_maskz_permutexvar_epi8(all, _mm512_loadu_si512(p + 64), lo0),
        _mm512_maskz_permutexvar_epi8(all, _mm512_loadu_si512(p + 64 + s1), lo1),
        _mm512_maskz_permutexvar_epi8(all, _mm512_loadu_si512(p + 64 + s2), lo2), 0x80);
    const __m512i c3 = _mm512_maskz_permutexvar_epi8(all, _mm512_loadu_si512(p + 64 + s3), lo3);
    const __mmask64 ha = _mm512_test_epi8_mask(a, a3);
    const __mmask64 hc = _mm512_test_epi8_mask(c, c3);
    if (!_kortestz_mask64_u8(ha, hc)) [[unlikely]] {
      _mm512_store_si512(lanes.data(), _mm512_and_si512(a, a3));
      _mm512_store_si512(lanes.data() + 64, _mm512_and_si512(c, c3));
      found = emitHits(j, ha, lanes.data(), out, found);
      found = emitHits(j + 64, hc, lanes.data() + 64, out, found);
    }
  }
  // The rest with masked loads, which neither fault nor read from `size` on.
  for (; j < count; j += 64) {
    const std::uint8_t* p = b + j;
    const std::size_t left = size - j;
    const __m512i a = _mm512_ternarylogic_epi32(
        _mm512_maskz_permutexvar_epi8(all, _mm512_maskz_loadu_epi8(lowBits(left), p), lo0),
        _mm512_maskz_permutexvar_epi8(all, _mm512_maskz_loadu_epi8(lowBits(left, s1), p + s1), lo1),
        _mm512_maskz_permutexvar_epi8(all, _mm512_maskz_loadu_epi8(lowBits(left, s2), p + s2), lo2),
        0x80);
    const __m512i a3 =
        _mm512_maskz_permutexvar_epi8(all, _mm512_maskz_loadu_epi8(lowBits(left, s3), p + s3), lo3);
    const __mmask64 ha = _mm512_test_epi8_mask(a, a3) & lowBits(count - j);
    if (ha != 0) {
      _mm512_store_si512(lanes.data(), _mm512_and_si512(a, a3));
      found = emitHits(j, ha, lanes.data(), out, found);
    }
  }
  return found;
}

// Two 16-entry lookups (pshufb) per byte and fingerprint position, by low and high nibble.
__attribute__((target("avx2"))) std::size_t collectAvx2(const std::uint8_t* b, std::size_t count,
                                                        std::size_t size, Hit* out) {
  const auto& f = fingerprintTables;
#define VESK_TABLE(T, K) \
  _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f.T[K].data())))
  const __m256i lo0 = VESK_TABLE(low, 0), hi0 = VESK_TABLE(high, 0);
  const __m256i lo1 = VESK_TABLE(low, 1), hi1 = VESK_TABLE(high, 1);
  const __m256i lo2 = VESK_TABLE(low, 2), hi2 = VESK_TABLE(high, 2);
  const __m256i lo3 = VESK_TABLE(low, 3), hi3 = VESK_TABLE(high, 3);
#undef VESK_TABLE
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  alignas(32) std::array<std::uint8_t, 32> lanes;
  alignas(32) std::array<std::uint8_t, 64> padded;
  std::size_t found = 0;
  for (std::size_t j = 0; j < count; j += 32) {
    const std::uint8_t* p = b + j;
    if (j + 32 + slots.back() > size) {  // the last bytes, zero-padded
      padded.fill(0);
      std::memcpy(padded.data(), p, size - j);
      p = padded.data();
    }
    __m256i buckets = _mm256_set1_epi8(-1);
#define VESK_SLOT(K)                                                                               \
  {                                                                                                \
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + slots[K]));          \
    buckets = _mm256_and_si256(                                                                    \
        buckets, _mm256_and_si256(_mm256_shuffle_epi8(lo##K, _mm256_and_si256(v, nibble)),         \
                                  _mm256_shuffle_epi8(                                             \
                                      hi##K, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)))); \
  }
    VESK_SLOT(0)
    VESK_SLOT(1)
    VESK_SLOT(2)
    VESK_SLOT(3)
#undef VESK_SLOT
    const auto hits = static_cast<std::uint32_t>(_mm256_movemask_epi8(
                          _mm256_cmpeq_epi8(buckets, _mm256_setzero_si256()))) ^
                      0xFFFFFFFFU;
    if ((hits & lowBits(count - j)) != 0) [[unlikely]] {
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.data()), buckets);
      found = emitHits(j, hits & lowBits(count - j), lanes.data(), out, found);
    }
  }
  return found;
}
#endif

Collector collector() {
#if defined(VESK_X86_FILTERS)
  static const Collector chosen = [] {
    switch (detail::vectorLevel()) {
      case detail::VectorLevel::avx512:
        return &collectAvx512;
      case detail::VectorLevel::avx2:
        return &collectAvx2;
      case detail::VectorLevel::sse2:
      case detail::VectorLevel::none:
        break;
    }
    return &collectScalar;
  }();
  return chosen;
#else
  return &collectScalar;
#endif
}

// Calls onHit(needles[I], start) when needles[I] is a bucket of a filter hit at `at` and
// occurs there wholly in b[0, n). The needle is a constant, so the compare is a few loads.
template <std::size_t I, class OnHit>
inline void verify(const std::uint8_t* b, std::size_t n, std::size_t at, unsigned buckets,
                   OnHit& onHit) {
  static constexpr Needle needle = needles[I];
  if ((buckets >> needle.bucket & 1U) == 0 || at < needle.offset) return;
  const std::size_t start = at - needle.offset;
  if (start + needle.text.size() <= n &&
      std::memcmp(b + start, needle.text.data(), needle.text.size()) == 0) {
    onHit(needle, start);
  }
}

// Calls onHit(needle, start) for every needle occurrence that lies wholly in b[0, n).
template <class OnHit>
void findNeedles(const std::uint8_t* b, std::size_t n, OnHit&& onHit) {
  constexpr std::size_t block = 4096;  // positions per collector call
  const Collector collect = collector();
  std::array<Hit, block> hits;
  for (std::size_t i = 0; i < n; i += block) {
    const std::size_t found = collect(b + i, std::min(block, n - i), n - i, hits.data());
    for (std::size_t k = 0; k < found; ++k) {
      const std::size_t at = i + (hits[k] >> 8U);
      const unsigned buckets = hits[k] & 0xFFU;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (verify<I>(b, n, at, buckets, onHit), ...);
      }(std::make_index_sequence<needles.size()>());
    }
  }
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

// tail_ holds the last tailLength_ bytes of the stream at its end, zeros before them (no
// needle holds a zero byte, so no occurrence reaches into them): the seam and the title
// look-back copy fixed-size pieces.
void AgentDetector::scan(std::span<const std::uint8_t> chunk) {
  const std::uint64_t base = total_;
  const std::uint64_t tailStart = base - tailLength_;

  const auto hit = [&](const Needle& needle, std::uint64_t start) {
    if (!needle.title) {
      saw(needle.kind, start);
      return;
    }
    const std::uint64_t from =
        std::max(tailStart, start >= titleLookBack ? start - titleLookBack : std::uint64_t{0});
    const std::uint64_t end = start + needle.text.size();
    // The bytes from `from` to the end of "Claude Code", in one piece: in the chunk itself,
    // or copied together from the kept tail and the chunk.
    const auto length = static_cast<std::size_t>(end - from);
    std::array<std::uint8_t, titleLookBack + longestNeedle> joined;
    std::span<const std::uint8_t> segment;
    if (from >= base) {
      segment = chunk.subspan(static_cast<std::size_t>(from - base), length);
    } else {
      const auto fromTail = static_cast<std::size_t>(std::min(end, base) - from);
      std::copy_n(tail_.end() - static_cast<std::ptrdiff_t>(base - from), fromTail, joined.begin());
      std::copy_n(chunk.begin(), length - fromTail,
                  joined.begin() + static_cast<std::ptrdiff_t>(fromTail));
      segment = std::span(joined).first(length);
    }
    // Each ESC of the segment may open the title; most segments have none.
    for (const std::uint8_t* esc = segment.data();
         (esc = static_cast<const std::uint8_t*>(std::memchr(
              esc, 0x1b, length - static_cast<std::size_t>(esc - segment.data())))) != nullptr;
         ++esc) {
      const auto k = static_cast<std::size_t>(esc - segment.data());
      if (length - k >= 4 && std::memcmp(esc, "\x1b]0;", 4) == 0 &&
          titleStartsAt(segment.subspan(k))) {
        saw(Kind::claudeCode, from + k);
      }
    }
  };

  // Occurrences that start in the kept tail and end in this chunk: they start in its last
  // longestNeedle - 1 bytes and end in the chunk's first as many.
  constexpr std::size_t reach = longestNeedle - 1;
  static_assert(reach <= keep);
  if (tailLength_ > 0 && !chunk.empty()) {
    std::array<std::uint8_t, 2 * reach> seam;
    const std::size_t after = std::min(chunk.size(), reach);
    std::memcpy(seam.data(), tail_.data() + keep - reach, reach);
    std::memcpy(seam.data() + reach, chunk.data(), after);
    findNeedles(seam.data(), reach + after, [&](const Needle& needle, std::size_t start) {
      if (start < reach && start + needle.text.size() > reach) hit(needle, base - reach + start);
    });
  }
  findNeedles(chunk.data(), chunk.size(),
              [&](const Needle& needle, std::size_t start) { hit(needle, base + start); });

  // Keep the last `keep` bytes of the stream.
  if (chunk.size() >= keep) {
    std::memcpy(tail_.data(), chunk.data() + chunk.size() - keep, keep);
  } else if (!chunk.empty()) {
    std::memmove(tail_.data(), tail_.data() + chunk.size(), keep - chunk.size());
    std::memcpy(tail_.data() + keep - chunk.size(), chunk.data(), chunk.size());
  }
  tailLength_ = static_cast<std::size_t>(std::min<std::uint64_t>(keep, tailLength_ + chunk.size()));
  total_ = base + chunk.size();
}

std::optional<AgentDetector::Kind> AgentDetector::feed(std::span<const std::uint8_t> chunk) {
  // Nearly every call returns nothing. Copied whole, the empty result is one 8-byte store;
  // GCC builds std::nullopt by storing its flag byte alone and reloading all 8 bytes, which
  // stalls store forwarding on each call.
  static constexpr std::optional<Kind> none;
  if (found_ == allKinds) return none;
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
  return none;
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
  const auto result = TomlHookAppend::mergeChecked(reduced, blocks(), textParses);
  if (std::holds_alternative<TomlHookAppend::Write>(result)) return result;
  if (std::holds_alternative<TomlHookAppend::AlreadyPresent>(result) &&
      !TomlHookAppend::definesTopLevelHooks(reduced) &&
      (!textParses || TomlHookAppend::parsesAsToml(reduced))) {
    return TomlHookAppend::Write{reduced};  // only the legacy block had to go
  }
  // Our own removal made the conflict (the user's keys after the block would join the table
  // before it, or reach the top level): keep the block. It already reports prompts, so the
  // merge into the text as it is adds only the other hooks and reports nothing twice.
  return TomlHookAppend::mergeChecked(text, blocks(), textParses);
}

}  // namespace KimiNotifyHook

}  // namespace vesk
