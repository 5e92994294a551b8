#include <vesk/core/AgentActivityMonitor.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ostream>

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

// Prefix starts in [from, stop) whose whole prefix lies within `bytes`, visiting each ESC.
std::size_t findPrefixIn(ByteSpan bytes, std::size_t from, std::size_t stop) {
  const std::uint8_t* const base = bytes.data();
  const std::size_t n = bytes.size();
  if (n < kPrefixLength) return n;
  stop = std::min(stop, n - kPrefixLength + 1);
  while (from < stop) {
    const void* hit = std::memchr(base + from, kESC, stop - from);
    if (hit == nullptr) break;
    const auto i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (std::memcmp(base + i + 1, AgentActivityMonitor::markerPrefix.data() + 1,
                    kPrefixLength - 1) == 0) {
      return i;
    }
    from = i + 1;
  }
  return n;
}

// Coloured output has an ESC every few dozen bytes, so stopping at each one costs more than
// the scan itself. Blocks are first screened for an ESC with the prefix's "P" seven bytes
// later, a pair that ordinary escape sequences almost never form.
constexpr std::size_t kBlock = 128;
constexpr std::size_t kPairOffset = 7;
static_assert(AgentActivityMonitor::markerPrefix[kPairOffset] == 'P');

#if defined(__x86_64__) && defined(__ELF__)  // clones are picked through ELF ifuncs
#define VESK_SCREEN_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define VESK_SCREEN_CLONES
#endif

// Bytes from `p` in which no prefix starts; the next kBlock bytes may hold one, or fewer
// than 32 bytes plus the pair offset remain.
VESK_SCREEN_CLONES
std::size_t quietLength(const std::uint8_t* p, std::size_t length) {
  using V = std::uint8_t __attribute__((vector_size(32)));  // GCC/clang vector extension
  std::size_t i = 0;
  for (; i + kBlock + kPairOffset <= length; i += kBlock) {
    V e0, e1, e2, e3, l0, l1, l2, l3;
    std::memcpy(&e0, p + i, 32);
    std::memcpy(&e1, p + i + 32, 32);
    std::memcpy(&e2, p + i + 64, 32);
    std::memcpy(&e3, p + i + 96, 32);
    std::memcpy(&l0, p + i + kPairOffset, 32);
    std::memcpy(&l1, p + i + kPairOffset + 32, 32);
    std::memcpy(&l2, p + i + kPairOffset + 64, 32);
    std::memcpy(&l3, p + i + kPairOffset + 96, 32);
    const auto hits = ((e0 == kESC) & (l0 == 'P')) | ((e1 == kESC) & (l1 == 'P')) |
                      ((e2 == kESC) & (l2 == 'P')) | ((e3 == kESC) & (l3 == 'P'));
    std::uint64_t words[4];
    std::memcpy(words, &hits, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) != 0) return i;
  }
  // The tail of a read in 32-byte steps, so that little is left to the byte-wise search.
  for (; i + 32 + kPairOffset <= length; i += 32) {
    V e0, l0;
    std::memcpy(&e0, p + i, 32);
    std::memcpy(&l0, p + i + kPairOffset, 32);
    const auto hits = (e0 == kESC) & (l0 == 'P');
    std::uint64_t words[4];
    std::memcpy(words, &hits, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) != 0) return i;
  }
  return i;
}

#undef VESK_SCREEN_CLONES

// Start of the first full prefix at or after `from`, or bytes.size().
std::size_t findPrefix(ByteSpan bytes, std::size_t from) {
  const std::size_t n = bytes.size();
  while (from < n) {
    from += quietLength(bytes.data() + from, n - from);
    const std::size_t stop = std::min(n, from + kBlock);
    const std::size_t found = findPrefixIn(bytes, from, stop);
    if (found != n || stop == n) return found;
    from = stop;
  }
  return n;
}

// Length of the longest tail (at most 14 bytes) that equals the start of the prefix.
std::size_t partialPrefixLength(ByteSpan bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t k = std::min(kPrefixLength - 1, n); k >= 1; --k) {
    if (bytes[n - k] == kESC &&
        std::memcmp(bytes.data() + n - k, AgentActivityMonitor::markerPrefix.data(), k) == 0) {
      return k;
    }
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
  bool doneSeen = false;
  bool inputSeen = false;
  bool meaningful = false;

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
      events.push_back({Event::AgentTurnStarted{}});
      if (state_ == Activity::idle) {
        state_ = Activity::working;
        events.push_back({Event::BecameActive{}});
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
      events.push_back({Event::Finished{idle}});
      doneSeen = true;
    } else if (body == "Agent=input") {
      events.push_back({Event::NeedsInput{}});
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
        events.push_back({Event::CommandFinished{exitStatus(body), span}});
      }
    }
  };

  if (markerCarry_.empty()) {
    const std::size_t held = walk(chunk, onClean, onBody);
    markerCarry_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(held), chunk.end());
  } else {
    Bytes joined;
    joined.reserve(markerCarry_.size() + chunk.size());
    joined.insert(joined.end(), markerCarry_.begin(), markerCarry_.end());
    joined.insert(joined.end(), chunk.begin(), chunk.end());
    const std::size_t held = walk(joined, onClean, onBody);
    markerCarry_.assign(joined.begin() + static_cast<std::ptrdiff_t>(held), joined.end());
  }

  // The redraw that follows an agent's last answer must not start a new turn.
  if (doneSeen || !meaningful) return events;

  lastOutputAt_ = at;
  if (state_ == Activity::idle) {
    state_ = Activity::working;
    if (!markerAnchored_ && !hookCapable_) becameActiveAt_ = at;
    if (!inputSeen) awaitingResume_ = false;
    events.push_back({Event::BecameActive{}});
  } else if (awaitingResume_ && !inputSeen) {
    awaitingResume_ = false;
    events.push_back({Event::BecameActive{}});
  }
  return events;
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
