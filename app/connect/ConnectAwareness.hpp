// The agent awareness of one `vesk connect` session: the remote output passes, in order,
// through the activity monitor (which removes the agent markers), the agent detector and the
// working-directory tracker; turns feed the host's task timeline, and finished turns and
// requests for input become what a terminal can show: the window title, a bell and a
// desktop notification (OSC 9 and OSC 777, passed through a tmux or screen that vesk itself
// runs in), as loud as the attention policy says for whether the window has the focus.
// vesk's own markers (the attach report) are taken out and handed over. Pure: no I/O, the
// caller's clocks.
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

// Finds the OSC payloads, the focus-reporting switches (CSI ? 1004 h / l) and the
// alternate-screen switches (CSI ? 1049, 1047 or 47, h / l) in terminal output, across chunk
// boundaries. Payloads longer than `maxPayload` are dropped whole.
class OutputEscapes {
 public:
  static constexpr std::size_t maxPayload = 4096;  // bytes; a prompt report is at most ~3.2 KB
  static constexpr std::size_t maxParams = 32;     // CSI parameter bytes kept

  struct Found {
    std::vector<std::string> payloads;
    std::optional<bool> focusReporting;   // the last switch seen
    std::optional<bool> alternateScreen;  // the last switch seen
  };
  Found feed(std::span<const std::uint8_t> bytes);

 private:
  enum class State { ground, escape, osc, oscEscape, csi };
  State state_ = State::ground;
  std::string buffer_;
  bool overflow_ = false;
};

// A terminal multiplexer that vesk's own terminal runs inside ($TMUX, $STY), which keeps
// the notifications for itself unless they are wrapped for passing through.
enum class Multiplexer { none, tmux, screen };

// `sequence` (a whole escape sequence) as the outer terminal must receive it through `via`:
// unchanged, or inside a DCS passthrough (tmux: "ESC P tmux;" with every ESC doubled; screen:
// "ESC P"), ended by ESC backslash. tmux passes it on only with its allow-passthrough on.
std::string forOuterTerminal(std::string_view sequence, Multiplexer via);

// Standard base64 (RFC 4648) with or without padding; nothing for anything else.
std::optional<std::string> decodeBase64(std::string_view text);

class SessionAwareness {
 public:
  // `debounce`: seconds between two full attention signals of one kind; `tasks`: the host's
  // timeline so far.
  explicit SessionAwareness(std::vector<AgentTask> tasks = {}, double debounce = 20,
                            double minCommandDuration = 10, Multiplexer via = Multiplexer::none);

  // The marker bodies that are vesk's own: "Vesk=" and what vesk's commands report.
  static constexpr std::string_view reportPrefix = "Vesk=";

  struct Output {
    Bytes screen;                  // for the local terminal: the output without markers,
                                   // then any signal sequences
    bool timelineChanged = false;  // save timeline()
    // The bodies of vesk's own markers, reportPrefix taken off, in order.
    std::vector<std::string> reports;
    std::optional<bool> alternateScreen;  // the remote switched it, the last switch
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
  Multiplexer via_ = Multiplexer::none;
  bool focused_ = false;
  bool remoteFocus_ = false;
  bool titleShown_ = false;
  bool changed_ = false;
};

}  // namespace vesk::app
