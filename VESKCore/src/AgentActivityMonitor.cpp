#include "VectorLevel.hpp"
#include <vesk/core/AgentActivityMonitor.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ostream>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace vesk {

namespace {

constexpr std::uint8_t kESC = 0x1B;
constexpr std::uint8_t kBEL = 0x07;
constexpr std::uint8_t kBackslash = 0x5C;
constexpr std::size_t kPrefixLength = AgentActivityMonitor::markerPrefix.size();

using ByteSpan = std::span<const std::uint8_t>;

// A clock that steps backwards never yields a negative span (NaN counts as 0 too).
double clampedSince(double from, double to) {
  const double d = to - from;
  return d > 0 ? d : 0.0;
}

// Coloured output has an ESC every few dozen bytes, so stopping at each one costs more than
// the scan itself. The output is first screened for an ESC with the prefix's "P" seven bytes
// later, a pair that ordinary escape sequences almost never form.
constexpr std::size_t kBlock = 256;
constexpr std::size_t kPairOffset = 7;
static_assert(AgentActivityMonitor::markerPrefix[kPairOffset] == 'P');

// The first position j < length - kPairOffset with such a pair, or length when there is none.
using Screen = std::size_t (*)(const std::uint8_t* p, std::size_t length);

std::size_t screenScalar(const std::uint8_t* p, std::size_t length) {
  for (std::size_t j = 0; j + kPairOffset < length; ++j) {
    if (p[j] == kESC && p[j + kPairOffset] == 'P') return j;
  }
  return length;
}

#if defined(__SSE2__)
// One body for SSE2 (16 bytes per compare) and AVX2 (32), which differ only in the
// intrinsics' prefix and vector type. Its lambdas carry the target themselves (they would not
// inherit it) and are forced inline into the loop.
#define VESK_SCREEN(LANES, VEC, P, SUFFIX, MASK)                                                 \
  const VEC esc = P##_set1_epi8(kESC);                                                           \
  const VEC letterP = P##_set1_epi8('P');                                                        \
  const auto load = [p](std::size_t at) VESK_SCREEN_TARGET {                                     \
    return P##_loadu_##SUFFIX(reinterpret_cast<const VEC*>(p + at));                             \
  };                                                                                             \
  /* Bit k: a pair starts at at + k. */                                                          \
  const auto pairs = [&](std::size_t at) VESK_SCREEN_TARGET {                                    \
    return MASK(P##_and_##SUFFIX(P##_cmpeq_epi8(load(at), esc),                                  \
                                 P##_cmpeq_epi8(load(at + kPairOffset), letterP)));              \
  };                                                                                             \
  /* The first pair starting in [at, at + kBlock), or `length` for none. */                      \
  const auto block = [&](std::size_t at) VESK_SCREEN_TARGET -> std::size_t {                     \
    /* "P" is rare in output, ESC is not: look for it alone first, one load per byte. */         \
    VEC any = P##_setzero_##SUFFIX();                                                            \
    _Pragma("GCC unroll 8") for (std::size_t k = 0; k < kBlock / (LANES); ++k) {                 \
      any = P##_or_##SUFFIX(any, P##_cmpeq_epi8(load(at + k * (LANES) + kPairOffset), letterP)); \
    }                                                                                            \
    if (MASK(any) == 0) return length;                                                           \
    for (std::size_t k = 0; k < kBlock / (LANES); k++) {                                         \
      if (const std::uint32_t m = pairs(at + k * (LANES))) {                                     \
        return at + k * (LANES) + static_cast<std::size_t>(__builtin_ctz(m));                    \
      }                                                                                          \
    }                                                                                            \
    return length;                                                                               \
  };                                                                                             \
  if (length < (LANES) + kPairOffset) return screenScalar(p, length);                            \
  /* Blocks start where their "P" loads are aligned; one step covers the positions before. */    \
  std::size_t i =                                                                                \
      ((LANES) - (reinterpret_cast<std::uintptr_t>(p) + kPairOffset) % (LANES)) % (LANES);       \
  if (i != 0) {                                                                                  \
    if (const std::uint32_t m = pairs(0)) return static_cast<std::size_t>(__builtin_ctz(m));     \
  }                                                                                              \
  for (; i + kBlock + kPairOffset <= length; i += kBlock) {                                      \
    if (const std::size_t found = block(i); found != length) return found;                       \
  }                                                                                              \
  if (i + kPairOffset >= length) return length;                                                  \
  /* The last positions, in a block or step that overlaps ones already found clean. */           \
  if (length >= kBlock + kPairOffset) return block(length - kPairOffset - kBlock);               \
  for (; i + (LANES) + kPairOffset <= length; i += (LANES)) {                                    \
    if (const std::uint32_t m = pairs(i)) return i + static_cast<std::size_t>(__builtin_ctz(m)); \
  }                                                                                              \
  if (i + kPairOffset < length) {                                                                \
    const std::size_t last = length - kPairOffset - (LANES);                                     \
    if (const std::uint32_t m = pairs(last)) {                                                   \
      return last + static_cast<std::size_t>(__builtin_ctz(m));                                  \
    }                                                                                            \
  }                                                                                              \
  return length

#define VESK_SCREEN_TARGET __attribute__((always_inline))
#define VESK_MASK_SSE2(v) static_cast<std::uint32_t>(_mm_movemask_epi8(v))
std::size_t screenSse2(const std::uint8_t* p, std::size_t length) {
  VESK_SCREEN(16, __m128i, _mm, si128, VESK_MASK_SSE2);
}
#undef VESK_MASK_SSE2
#undef VESK_SCREEN_TARGET

#if defined(__GNUC__) && !defined(__AVX2__)
#define VESK_HAVE_AVX2_SCREEN 1
#define VESK_SCREEN_TARGET __attribute__((always_inline, target("avx2")))
#define VESK_MASK_AVX2(v) static_cast<std::uint32_t>(_mm256_movemask_epi8(v))
__attribute__((target("avx2"))) std::size_t screenAvx2(const std::uint8_t* p, std::size_t length) {
  VESK_SCREEN(32, __m256i, _mm256, si256, VESK_MASK_AVX2);
}
#undef VESK_MASK_AVX2
#undef VESK_SCREEN_TARGET
#endif
#undef VESK_SCREEN
#endif

std::size_t screen(const std::uint8_t* p, std::size_t length) {
#if defined(VESK_HAVE_AVX2_SCREEN)
  static const Screen chosen = [] {
    switch (detail::vectorLevel()) {
      case detail::VectorLevel::avx512:
      case detail::VectorLevel::avx2:
        return &screenAvx2;
      case detail::VectorLevel::sse2:
        return &screenSse2;
      case detail::VectorLevel::none:
        break;
    }
    return &screenScalar;
  }();
  return chosen(p, length);
#elif defined(__SSE2__)
  return detail::vectorLevel() == detail::VectorLevel::none ? screenScalar(p, length)
                                                            : screenSse2(p, length);
#else
  return screenScalar(p, length);
#endif
}

// Start of the first full prefix at or after `from`, or bytes.size().
std::size_t findPrefix(ByteSpan bytes, std::size_t from) {
  const std::size_t n = bytes.size();
  while (from + kPrefixLength <= n) {
    const std::size_t j = from + screen(bytes.data() + from, n - from);
    if (j + kPrefixLength > n) return n;
    if (std::memcmp(bytes.data() + j, AgentActivityMonitor::markerPrefix.data(), kPrefixLength) ==
        0) {
      return j;
    }
    from = j + 1;
  }
  return n;
}

// Length of the longest tail (at most 14 bytes) that equals the start of the prefix.
std::size_t partialPrefixLength(ByteSpan bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return 0;
  std::size_t from = n - std::min(kPrefixLength - 1, n);
  // The longest such tail starts at the first ESC that begins one.
  while (const void* hit = std::memchr(bytes.data() + from, kESC, n - from)) {
    const auto i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes.data());
    if (std::memcmp(bytes.data() + i, AgentActivityMonitor::markerPrefix.data(), n - i) == 0) {
      return n - i;
    }
    from = i + 1;
  }
  return 0;
}

// The one pass over a chunk that `scan` and `feed` share. Calls `onClean` for each run of
// bytes outside markers and `onBody` for each marker body, in stream order; returns the
// offset from which bytes are to be held back (bytes.size() when none).
template <class OnClean, class OnBody>
std::size_t walk(ByteSpan bytes, OnClean&& onClean, OnBody&& onBody) {
  const std::size_t n = bytes.size();
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t i = findPrefix(bytes, pos);
    if (i == n) {
      const ByteSpan tail = bytes.subspan(pos);
      const std::size_t held = partialPrefixLength(tail);
      onClean(tail.first(tail.size() - held));
      return n - held;
    }
    onClean(bytes.subspan(pos, i - pos));
    const std::size_t body = i + kPrefixLength;
    std::size_t next = 0;
    bool terminated = false;
    for (std::size_t off = 0; off <= AgentActivityMonitor::maxBodyLength; ++off) {
      const std::size_t j = body + off;
      if (j >= n) return i;
      if (bytes[j] == kBEL) {
        onBody(bytes.subspan(body, off));
        next = j + 1;
        terminated = true;
        break;
      }
      if (bytes[j] == kESC) {
        if (j + 1 >= n) return i;
        if (bytes[j + 1] == kBackslash) {
          onBody(bytes.subspan(body, off));
          next = j + 2;
          terminated = true;
          break;
        }
      }
    }
    if (terminated) {
      pos = next;
    } else {
      // Over-long: it can never complete, so holding it would withhold all later output.
      // Release the prefix as output and look again right after it, where a real marker
      // may follow a truncated one (a hook killed mid-write).
      onClean(bytes.subspan(i, kPrefixLength));
      pos = body;
    }
  }
  return n;
}

// UTF-8 with each maximal ill-formed subpart replaced by U+FFFD (Unicode 15, section 3.9,
// "U+FFFD Substitution of Maximal Subparts").
std::string decodeLossy(ByteSpan bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n && bytes[j] >= lo && bytes[j] <= hi) {
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

// The second non-empty ";"-separated piece as a base-10 integer with an optional sign;
// anything else gives 0.
std::int64_t exitStatus(std::string_view body) {
  int piece = 0;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find(';', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view text = body.substr(start, end - start);
    if (!text.empty() && ++piece == 2) {
      std::string_view digits = text;
      const bool negative = digits.front() == '-';
      if (digits.front() == '+' || negative) digits.remove_prefix(1);
      if (digits.empty() ||
          !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
      }
      // Parsing with the sign attached lets INT64_MIN through and rejects only overflow.
      std::string_view number = negative ? text : digits;
      std::int64_t value = 0;
      const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec != std::errc{} || ptr != number.data() + number.size()) return 0;
      return value;
    }
    start = end + 1;
  }
  return 0;
}

}  // namespace

std::vector<AgentActivityMonitor::Event> AgentActivityMonitor::feed(
    std::span<const std::uint8_t> chunk, double at) {
  std::vector<Event> events;
  feed(chunk, at, events);
  return events;
}

void AgentActivityMonitor::feed(std::span<const std::uint8_t> chunk, double at,
                                std::vector<Event>& events) {
  events.clear();
  bool doneSeen = false;
  bool inputSeen = false;
  bool meaningful = false;
  // A marker brings one or two events; one allocation covers a chunk's usual share.
  const auto emit = [&events](Event event) {
    if (events.capacity() == 0) events.reserve(4);
    events.push_back(event);
  };

  const auto onClean = [&](ByteSpan run) {
    if (!meaningful) meaningful = hasMeaningfulOutput(run);
  };
  const auto onBody = [&](ByteSpan raw) {
    // The raw bytes stand in for the decoded text: the bodies acted on are ASCII, and a
    // replaced byte could neither make nor spoil a match nor yield exit-status digits.
    const std::string_view body(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (body == "Agent=active") {
      awaitingResume_ = false;
      becameActiveAt_ = at;
      lastOutputAt_ = at;
      markerAnchored_ = true;
      emit({Event::AgentTurnStarted{}});
      if (state_ == Activity::idle) {
        state_ = Activity::working;
        emit({Event::BecameActive{}});
      }
    } else if (body == "Agent=done") {
      const double idle = lastOutputAt_ ? clampedSince(*lastOutputAt_, at) : 0.0;
      lastFinishedSpan_ = becameActiveAt_
                              ? std::optional<double>(clampedSince(*becameActiveAt_, at))
                              : std::nullopt;
      becameActiveAt_.reset();
      hookCapable_ = true;
      awaitingResume_ = false;
      state_ = Activity::idle;
      emit({Event::Finished{idle}});
      doneSeen = true;
    } else if (body == "Agent=input") {
      emit({Event::NeedsInput{}});
      awaitingResume_ = true;
      inputSeen = true;
    } else if (body == "Cmd=start") {
      cmdStartAt_ = at;
    } else if (body.starts_with("Cmd=end")) {
      if (!cmdStartAt_) return;
      const double span = clampedSince(*cmdStartAt_, at);
      cmdStartAt_.reset();
      if (span >= minCommandDuration_) {
        lastFinishedSpan_ = span;
        emit({Event::CommandFinished{exitStatus(body), span}});
      }
    }
  };

  if (markerCarry_.empty()) {
    const std::size_t held = walk(chunk, onClean, onBody);
    if (held != chunk.size()) {
      markerCarry_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(held), chunk.end());
    }
  } else {
    Bytes joined;
    joined.reserve(markerCarry_.size() + chunk.size());
    joined.insert(joined.end(), markerCarry_.begin(), markerCarry_.end());
    joined.insert(joined.end(), chunk.begin(), chunk.end());
    const std::size_t held = walk(joined, onClean, onBody);
    markerCarry_.assign(joined.begin() + static_cast<std::ptrdiff_t>(held), joined.end());
  }

  // The redraw that follows an agent's last answer must not start a new turn.
  if (doneSeen || !meaningful) return;

  lastOutputAt_ = at;
  if (state_ == Activity::idle) {
    state_ = Activity::working;
    if (!markerAnchored_ && !hookCapable_) becameActiveAt_ = at;
    if (!inputSeen) awaitingResume_ = false;
    emit({Event::BecameActive{}});
  } else if (awaitingResume_ && !inputSeen) {
    awaitingResume_ = false;
    emit({Event::BecameActive{}});
  }
}

void AgentActivityMonitor::reset() noexcept { *this = AgentActivityMonitor(minCommandDuration_); }

AgentActivityMonitor::ScanResult AgentActivityMonitor::scan(std::span<const std::uint8_t> bytes) {
  ScanResult result;
  const std::size_t held = walk(
      bytes, [&](ByteSpan run) { result.clean.insert(result.clean.end(), run.begin(), run.end()); },
      [&](ByteSpan body) { result.tokens.push_back(decodeLossy(body)); });
  result.carry.assign(bytes.begin() + static_cast<std::ptrdiff_t>(held), bytes.end());
  return result;
}

AgentActivityMonitor::PrefixSplit AgentActivityMonitor::splitTrailingPartialPrefix(
    std::span<const std::uint8_t> bytes) {
  const std::size_t cut = bytes.size() - partialPrefixLength(bytes);
  return {Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)),
          Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end())};
}

bool AgentActivityMonitor::hasMeaningfulOutput(std::span<const std::uint8_t> bytes) noexcept {
  return std::ranges::any_of(bytes, [](std::uint8_t b) { return b > 0x20 && b != 0x7F; });
}

std::string_view toString(AgentActivityMonitor::Activity activity) {
  switch (activity) {
    case AgentActivityMonitor::Activity::idle:
      return "idle";
    case AgentActivityMonitor::Activity::working:
      return "working";
  }
  return "idle";
}

std::ostream& operator<<(std::ostream& out, AgentActivityMonitor::Activity activity) {
  return out << toString(activity);
}

std::ostream& operator<<(std::ostream& out, const AgentActivityMonitor::Event& event) {
  using Event = AgentActivityMonitor::Event;
  struct Printer {
    std::ostream& out;
    void operator()(const Event::BecameActive&) const { out << "becameActive"; }
    void operator()(const Event::AgentTurnStarted&) const { out << "agentTurnStarted"; }
    void operator()(const Event::NeedsInput&) const { out << "needsInput"; }
    void operator()(const Event::Finished& e) const {
      out << "finished(idleSeconds: " << e.idleSeconds << ")";
    }
    void operator()(const Event::CommandFinished& e) const {
      out << "commandFinished(exitCode: " << e.exitCode << ", spanSeconds: " << e.spanSeconds
          << ")";
    }
  };
  std::visit(Printer{out}, event.value);
  return out;
}

}  // namespace vesk
