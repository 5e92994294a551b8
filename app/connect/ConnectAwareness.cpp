// What the agent in a `vesk connect` session is doing, read from its output.

#include "connect/ConnectAwareness.hpp"

#include <vesk/core/UUID.hpp>

#include <algorithm>
#include <array>

namespace vesk::app {

namespace {

// Follows the output of a remote session and derives from it the bytes to show, the agent's task
// timeline and the notices for the person. Each chunk is stripped of activity tokens, the
// monitor's events update the tasks and produce notices, and then the escape scanner picks out
// titles, prompt labels and mode switches. Incomplete sequences are kept between calls, so chunks
// must arrive in order and each once. A title put up by a notice stays until typing or regained
// focus takes it down.
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// xterm's title stack (CSI 22 t / CSI 23 t): pushed when a session starts, popped at its end.
constexpr std::string_view popPushTitle = "\x1b[23;0t\x1b[22;0t";

}  // namespace

// The state and buffer outlive the call, so a sequence split between two chunks is still
// recognised. When a mode is switched several times in one chunk, the last switch is the one
// reported.
OutputEscapes::Found OutputEscapes::feed(std::span<const std::uint8_t> bytes) {
  Found found;
  // Shared by both states that have just seen an ESC. A second ESC keeps waiting for the byte that
  // follows, and a byte that opens neither an OSC nor a CSI returns to ground.
  const auto afterEscape = [this](std::uint8_t c) {
    buffer_.clear();
    overflow_ = false;
    state_ = c == ']'    ? State::osc
             : c == '['  ? State::csi
             : c == 0x1b ? State::escape
                         : State::ground;
  };
  for (const std::uint8_t c : bytes) {
    switch (state_) {
      case State::ground:
        if (c == 0x1b) state_ = State::escape;
        break;
      case State::escape:
        afterEscape(c);
        break;
      case State::osc:
        if (c == 0x07) {
          // A payload that outgrew maxPayload is dropped whole, since a cut title or label would
          // pass for a real one.
          if (!overflow_) found.payloads.push_back(buffer_);
          state_ = State::ground;
        } else if (c == 0x1b) {
          state_ = State::oscEscape;
        } else if (c == 0x18 || c == 0x1a) {  // CAN, SUB abort a sequence (ECMA-48)
          state_ = State::ground;
        } else if (buffer_.size() < maxPayload) {
          buffer_.push_back(char(c));
        } else {
          overflow_ = true;
        }
        break;
      case State::oscEscape:
        // ESC and a backslash form the string terminator, the other way to end an OSC besides BEL.
        if (c == '\\') {
          if (!overflow_) found.payloads.push_back(buffer_);
          state_ = State::ground;
        } else {
          // The ESC cut the payload short and starts a sequence of its own.
          afterEscape(c);
        }
        break;
      case State::csi:
        // Bytes from 0x40 to 0x7e end a CSI, and of these only h (set) and l (reset) switch modes.
        if (c >= 0x40 && c <= 0x7e) {
          if ((c == 'h' || c == 'l') && buffer_.starts_with('?')) {
            // Private modes, one or several: "?1049;1004h".
            std::string_view modes = std::string_view(buffer_).substr(1);
            while (!modes.empty()) {
              // For "1049;1004" the first end is 4 and five characters go, leaving "1004". There
              // find() gives npos, which is clamped to 4, and the second clamp below keeps the
              // removal within the text.
              const auto end = std::min(modes.find(';'), modes.size());
              const auto mode = modes.substr(0, end);
              if (mode == "1004") found.focusReporting = c == 'h';
              if (mode == "1049" || mode == "1047" || mode == "47") {
                found.alternateScreen = c == 'h';
              }
              modes.remove_prefix(std::min(end + 1, modes.size()));
            }
          }
          state_ = State::ground;
        } else if (c == 0x1b) {
          state_ = State::escape;
        } else if (c < 0x20 && c != 0x18 && c != 0x1a) {
          // C0 controls execute inside a CSI without ending it.
        } else if (c < 0x20) {
          // Only CAN and SUB get here, and they abort the sequence.
          state_ = State::ground;
        } else if (buffer_.size() < maxParams) {
          buffer_.push_back(char(c));
        }
        break;
    }
  }
  return found;
}

// A multiplexer would keep or drop a notification meant for the terminal around it, so the
// sequence is wrapped in a DCS string for it to pass through.
std::string forOuterTerminal(std::string_view sequence, Multiplexer via) {
  switch (via) {
    case Multiplexer::none:
      return std::string(sequence);
    case Multiplexer::tmux: {
      std::string out = "\x1bPtmux;";
      for (const char c : sequence) {
        // tmux expects each ESC inside its passthrough doubled; a single one could end the wrapper
        // early.
        if (c == '\x1b') out += '\x1b';
        out += c;
      }
      return out + "\x1b\\";
    }
    case Multiplexer::screen:
      return "\x1bP" + std::string(sequence) + "\x1b\\";
  }
  return std::string(sequence);
}

std::optional<std::string> decodeBase64(std::string_view text) {
  // Built at compile time; -1 marks bytes outside the alphabet, so one lookup both decodes and
  // validates.
  static constexpr std::array<std::int8_t, 256> table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      t[std::uint8_t(alphabet[i])] = std::int8_t(i);
    }
    return t;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Padding is optional, but one character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : text) {
    const auto v = table[std::uint8_t(ch)];
    if (v < 0) return std::nullopt;
    // "TWE" holds 19, 22 and 4. After two characters there are 12 bits, which yield 77, "M", and
    // leave 4; the third makes 10, which yield 97, "a", and leave 2 that are discarded. Older bits
    // may fall off the top of acc, as they have been written out by then.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

SessionAwareness::SessionAwareness(std::vector<AgentTask> tasks, double debounce,
                                   double minCommandDuration, Multiplexer via)
    : monitor_(minCommandDuration), policy_(debounce), tasks_(std::move(tasks)), via_(via) {}

std::string SessionAwareness::agentWord() const {
  if (!agent_) return "agent";
  switch (*agent_) {
    case AgentDetector::Kind::claudeCode:
      return "claude";
    case AgentDetector::Kind::codex:
      return "codex";
    case AgentDetector::Kind::kimi:
      return "kimi";
    case AgentDetector::Kind::gemini:
      return "gemini";
    case AgentDetector::Kind::aider:
      return "aider";
  }
  return "agent";
}

// Without a title from the remote side, the one saved at the start is popped to show it and pushed
// again at once, so the pop at the end of the session still finds it.
Bytes SessionAwareness::restoreTitle() const {
  Bytes out;
  if (remoteTitle_) {
    append(out, "\x1b]2;");
    append(out, *remoteTitle_);
    append(out, "\x07");
  } else {
    append(out, popPushTitle);
  }
  return out;
}

// Gaining focus counts as the person being back, just as typing does; losing it changes nothing on
// the screen.
Bytes SessionAwareness::setFocused(bool focused) {
  focused_ = focused;
  return focused ? userTyped() : Bytes{};
}

Bytes SessionAwareness::userTyped() {
  // The restoring bytes are handed out once for each notice title, so ordinary typing costs
  // nothing.
  if (!titleShown_) return {};
  titleShown_ = false;
  return restoreTitle();
}

void SessionAwareness::handlePayload(const std::string& payload) {
  cwd_.consume(payload);
  constexpr std::string_view promptPrefix = "1337;";
  if (payload.starts_with(promptPrefix) && std::string_view(payload)
                                               .substr(promptPrefix.size())
                                               .starts_with(AgentPromptHook::promptOSC)) {
    // A prompt is wanted only after a turn has started and until that turn has its label; later
    // ones are ignored.
    if (!awaitingLabel_) return;
    const auto text = decodeBase64(
        std::string_view(payload).substr(promptPrefix.size() + AgentPromptHook::promptOSC.size()));
    // Refused text leaves awaitingLabel_ set, so a following prompt can still label the turn.
    if (!text || !AgentPromptHook::acceptsAsLabel(*text, true)) return;
    // The id is compared so that the text cannot land on a task other than the one it was awaited
    // for.
    if (!tasks_.empty() && tasks_.back().id == *awaitingLabel_) {
      auto task = tasks_.back();
      task.prompt = *text;
      tasks_.back() = std::move(task);
      changed_ = true;
    }
    awaitingLabel_.reset();
    return;
  }
  // OSC 0 and OSC 2 both set the window title. It is remembered so that restoreTitle() can bring
  // it back after a notice.
  if (payload.starts_with("0;") || payload.starts_with("2;")) remoteTitle_ = payload.substr(2);
}

void SessionAwareness::signal(AgentAttentionPolicy::Tier tier, double now, Bytes& out) {
  // Focus is all a terminal reports, so it stands for both the application and the window, and the
  // tab counts as visible.
  const AgentAttentionPolicy::Situation situation{
      .appActive = focused_, .tabVisible = true, .windowKey = focused_};
  const auto signals = policy_.signals(tier, situation, now);
  if (signals.empty()) return;
  using Signal = AgentAttentionPolicy::Signal;
  const std::string word = agentWord();
  const std::string news =
      tier == AgentAttentionPolicy::Tier::finished ? "finished" : "needs input";
  // The badges have no terminal form but the title, which stays until the person is back.
  append(out, "\x1b]2;" + word + ": " + news + "\x07");
  titleShown_ = true;
  // Terminals differ in which notification sequence they understand, so both OSC 9 and OSC 777 are
  // sent.
  if (signals.contains(Signal::systemNotification) || signals.contains(Signal::toast)) {
    append(out, forOuterTerminal("\x1b]9;" + word + ": " + news + "\x07", via_));
    append(out, forOuterTerminal("\x1b]777;notify;" + word + ";" + news + "\x07", via_));
  }
  // Sound and bounce share one bell.
  if (signals.contains(Signal::sound) || signals.contains(Signal::dockBounce)) append(out, "\x07");
}

SessionAwareness::Output SessionAwareness::feed(std::span<const std::uint8_t> chunk, double now,
                                                PointInTime::TimePoint wall) {
  Output out;
  // The unfinished tail of the last chunk goes in front, so a token cut in two is scanned as a
  // whole.
  Bytes joined = std::move(carry_);
  joined.insert(joined.end(), chunk.begin(), chunk.end());
  auto scanned = AgentActivityMonitor::scan(joined);
  carry_ = std::move(scanned.carry);
  out.screen = std::move(scanned.clean);
  for (auto& token : scanned.tokens) {
    if (token.starts_with(reportPrefix)) out.reports.push_back(token.substr(reportPrefix.size()));
  }

  // The monitor gets the chunk alone because it was already given the carried bytes with the
  // previous one; feeding joined would count them twice.
  const auto events = monitor_.feed(chunk, now);
  // Done before the events are handled, so a notice from this chunk can name an agent first seen
  // in it. An earlier finding stays when nothing new is detected.
  if (const auto kind = detector_.feed(out.screen)) agent_ = kind;

  // Kept apart from the screen bytes until the escape scan is over. Otherwise our own notice title
  // would be taken for the remote one, and restoreTitle() would bring it back.
  Bytes signals;
  using Event = AgentActivityMonitor::Event;
  for (const auto& event : events) {
    if (std::holds_alternative<Event::AgentTurnStarted>(event.value)) {
      const auto id = UUID::random().value_or(UUID{});
      tasks_ = AgentTimeline::start(std::move(tasks_), "", wall, id);
      awaitingLabel_ = id;
      changed_ = true;
    } else if (std::holds_alternative<Event::Finished>(event.value)) {
      auto next = AgentTimeline::finish(tasks_, wall);
      // A finish that alters no task is not reported as a timeline change.
      if (next != tasks_) changed_ = true;
      tasks_ = std::move(next);
      signal(AgentAttentionPolicy::Tier::finished, now, signals);
    } else if (std::holds_alternative<Event::NeedsInput>(event.value)) {
      signal(AgentAttentionPolicy::Tier::needsInput, now, signals);
    }
  }

  // Runs after the events, so a prompt in the same chunk as the start of its turn finds
  // awaitingLabel_ already set.
  const auto found = escapes_.feed(out.screen);
  for (const auto& payload : found.payloads) handlePayload(payload);
  if (found.focusReporting) {
    remoteFocus_ = *found.focusReporting;
    // Our own focus reports must stay on whatever the remote program switches.
    if (!remoteFocus_) append(out.screen, "\x1b[?1004h");
  }
  out.alternateScreen = found.alternateScreen;
  out.screen.insert(out.screen.end(), signals.begin(), signals.end());
  // Covers both the events and a label set by handlePayload(), and is cleared so that each change
  // is reported once.
  out.timelineChanged = changed_;
  changed_ = false;
  return out;
}

}  // namespace vesk::app
