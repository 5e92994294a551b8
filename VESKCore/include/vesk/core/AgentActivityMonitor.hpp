#pragma once

// Agent activity of one terminal session, read from the session's output: the private agent
// markers that hooks and shell integration write, and whether anything visible was printed.
//
// Agent marker: ESC "]9999;Pelorand", a body of at most 16 bytes (read as UTF-8), then BEL or
// ESC backslash. Bodies acted on: "Agent=active", "Agent=done", "Agent=input", "Cmd=start",
// and any body beginning with "Cmd=end" (exit status after a ";", e.g. "Cmd=end;127").
// Markers are removed from the output and never count as output themselves.

#include <vesk/protocol/Bytes.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk {

class AgentActivityMonitor {
 public:
  // ESC followed by "]9999;Pelorand", matched byte for byte.
  static constexpr std::string_view markerPrefix = "\x1b]9999;Pelorand";
  static constexpr std::size_t maxBodyLength = 16;
  // The most `feed` ever holds back between chunks: prefix, a full body and a trailing ESC.
  static constexpr std::size_t maxCarry = markerPrefix.size() + maxBodyLength + 1;

  enum class Activity { idle, working };

  struct Event {
    // The agent went from idle to working, or resumed after asking for input.
    struct BecameActive {
      bool operator==(const BecameActive&) const = default;
    };
    // An "Agent=active" marker arrived.
    struct AgentTurnStarted {
      bool operator==(const AgentTurnStarted&) const = default;
    };
    // An "Agent=input" marker arrived.
    struct NeedsInput {
      bool operator==(const NeedsInput&) const = default;
    };
    // An "Agent=done" marker arrived; seconds since the last visible output.
    struct Finished {
      double idleSeconds = 0;
      bool operator==(const Finished&) const = default;
    };
    // A shell command of at least `minCommandDuration` ended.
    struct CommandFinished {
      std::int64_t exitCode = 0;
      double spanSeconds = 0;
      bool operator==(const CommandFinished&) const = default;
    };

    std::variant<BecameActive, AgentTurnStarted, NeedsInput, Finished, CommandFinished> value;
    bool operator==(const Event&) const = default;
  };

  // `scan` result: marker bodies in order, bytes to hold back for the next chunk, and the
  // bytes outside markers.
  struct ScanResult {
    std::vector<std::string> tokens;
    Bytes carry;
    Bytes clean;
    bool operator==(const ScanResult&) const = default;
  };

  struct PrefixSplit {
    Bytes clean;
    Bytes carry;
    bool operator==(const PrefixSplit&) const = default;
  };

  explicit AgentActivityMonitor(double minCommandDuration) noexcept
      : minCommandDuration_(minCommandDuration) {}

  // Takes the next output chunk of the session and its arrival time (seconds on the caller's
  // clock; only differences are used, clamped at 0) and returns the events it caused, in
  // order. A marker cut by a chunk boundary is reported in the chunk that completes it; at
  // most `maxCarry` bytes are held back. Never fails.
  //
  // A marker whose body runs past 16 bytes is not held back: its 15 prefix bytes pass as
  // ordinary output and the search resumes right after them, so a complete marker following
  // a truncated one is still recognised.
  //
  // Visible output in the same chunk as an "Agent=input" marker does not count as the agent
  // resuming (the prompt it draws usually arrives with the marker); visible output in a later
  // chunk, or an "Agent=active" or "Agent=done" marker, does.
  std::vector<Event> feed(std::span<const std::uint8_t> chunk, double at);

  // The same, written over `events` (whose old contents are dropped), so that a caller that
  // keeps one list does not allocate per chunk.
  void feed(std::span<const std::uint8_t> chunk, double at, std::vector<Event>& events);

  // Back to the initial state; only `minCommandDuration` is kept. Held-back bytes are dropped.
  void reset() noexcept;

  Activity state() const noexcept { return state_; }
  // Length of the last finished agent turn or reported shell command, in seconds.
  std::optional<double> lastFinishedSpan() const noexcept { return lastFinishedSpan_; }
  double minCommandDuration() const noexcept { return minCommandDuration_; }
  void setMinCommandDuration(double seconds) noexcept { minCommandDuration_ = seconds; }
  // Bytes held back from the last chunk (a cut marker); never more than `maxCarry`.
  std::size_t carriedByteCount() const noexcept { return markerCarry_.size(); }

  // Splits bytes into marker bodies (UTF-8, invalid sequences replaced by U+FFFD), a tail to
  // hold back (an incomplete marker, or a tail that could start the prefix) and the bytes
  // outside markers. Over-long markers are handled as described at `feed`.
  static ScanResult scan(std::span<const std::uint8_t> bytes);

  // Holds back the longest tail (at most 14 bytes) that equals the start of the prefix.
  static PrefixSplit splitTrailingPartialPrefix(std::span<const std::uint8_t> bytes);

  // True when some byte is above 0x20 and not 0x7F (every byte from 0x80 up counts).
  static bool hasMeaningfulOutput(std::span<const std::uint8_t> bytes) noexcept;

  bool operator==(const AgentActivityMonitor&) const = default;

 private:
  double minCommandDuration_;
  Activity state_ = Activity::idle;
  std::optional<double> lastFinishedSpan_;
  std::optional<double> lastOutputAt_;
  std::optional<double> becameActiveAt_;
  bool markerAnchored_ = false;
  bool hookCapable_ = false;
  std::optional<double> cmdStartAt_;
  Bytes markerCarry_;
  bool awaitingResume_ = false;
};

std::string_view toString(AgentActivityMonitor::Activity activity);
std::ostream& operator<<(std::ostream& out, AgentActivityMonitor::Activity activity);
std::ostream& operator<<(std::ostream& out, const AgentActivityMonitor::Event& event);

}  // namespace vesk
