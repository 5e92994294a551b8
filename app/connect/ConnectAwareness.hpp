// The agent awareness of one `vesk connect` session: the remote output passes, in order,
// through the activity monitor (which removes the agent markers), the agent detector and the
// working-directory tracker; turns feed the host's task timeline, and finished turns and
// requests for input become what a terminal can show: the window title, a bell and a
// desktop notification (OSC 9 and OSC 777), as loud as the attention policy says for
// whether the window has the focus. Pure: no I/O, the caller's clocks.
#pragma once

#include <vesk/core/AgentActivityMonitor.hpp>
#include <vesk/core/AgentAttentionPolicy.hpp>
#include <vesk/core/AgentSignature.hpp>
#include <vesk/core/AgentTimeline.hpp>
#include <vesk/core/CWDTracker.hpp>
#include <vesk/protocol/Bytes.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app {

// Finds the OSC payloads and the focus-reporting switches (CSI ? 1004 h / l) in terminal
// output, across chunk boundaries. Payloads longer than `maxPayload` are dropped whole.
class OutputEscapes {
 public:
  static constexpr std::size_t maxPayload = 4096;  // bytes; a prompt report is at most ~3.2 KB
  static constexpr std::size_t maxParams = 32;     // CSI parameter bytes kept

  struct Found {
    std::vector<std::string> payloads;
    std::optional<bool> focusReporting;  // the last switch seen
  };
  Found feed(std::span<const std::uint8_t> bytes);

 private:
  enum class State { ground, escape, osc, oscEscape, csi };
  State state_ = State::ground;
  std::string buffer_;
  bool overflow_ = false;
};

// Standard base64 (RFC 4648) with or without padding; nothing for anything else.
std::optional<std::string> decodeBase64(std::string_view text);

class SessionAwareness {
 public:
  // `debounce`: seconds between two full attention signals of one kind; `tasks`: the host's
  // timeline so far.
  explicit SessionAwareness(std::vector<AgentTask> tasks = {}, double debounce = 20,
                            double minCommandDuration = 10);

  struct Output {
    Bytes screen;                  // for the local terminal: the output without markers,
                                   // then any signal sequences
    bool timelineChanged = false;  // save timeline()
  };
  // `now`: seconds on a steady clock; `wall`: the same moment for the timeline.
  Output feed(std::span<const std::uint8_t> chunk, double now, PointInTime::TimePoint wall);

  // The window gained or lost the focus. Gaining it takes back a title we set.
  Bytes setFocused(bool focused);
  // The person typed: a title we set has done its job.
  Bytes userTyped();
  bool focused() const { return focused_; }
  // Whether a remote program asked for focus reports itself.
  bool remoteWantsFocus() const { return remoteFocus_; }

  const std::vector<AgentTask>& timeline() const { return tasks_; }
  std::optional<AgentDetector::Kind> agent() const { return agent_; }
  const CWDTracker& cwd() const { return cwd_; }

  // "claude", "codex", ... or "agent" before one is recognised.
  std::string agentWord() const;

  // Sequences that put back the title that was shown before ours: the remote's last title,
  // or the one on the terminal's title stack.
  Bytes restoreTitle() const;

 private:
  void signal(AgentAttentionPolicy::Tier tier, double now, Bytes& out);
  void handlePayload(const std::string& payload);

  AgentActivityMonitor monitor_;
  Bytes carry_;
  AgentDetector detector_;
  CWDTracker cwd_;
  OutputEscapes escapes_;
  AgentAttentionPolicy policy_;
  std::vector<AgentTask> tasks_;
  std::optional<UUID> awaitingLabel_;
  std::optional<AgentDetector::Kind> agent_;
  std::optional<std::string> remoteTitle_;
  bool focused_ = false;
  bool remoteFocus_ = false;
  bool titleShown_ = false;
  bool changed_ = false;
};

}  // namespace vesk::app
