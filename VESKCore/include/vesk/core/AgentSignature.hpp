#pragma once

// Which coding agent runs in a terminal, and the notification hooks that the agents with a
// hook mechanism get merged into their own configuration files. The hooks report back to
// the terminal with the agent markers that AgentActivityMonitor reads.

#include <vesk/protocol/Bytes.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk {

// Recognises an agent by fixed texts in the recent output of one terminal session: its
// banner, its product name and, for Claude Code, the window title it sets. Each kind is
// reported once until reset(). A plain value fed from one serial context.
//
// The results are those of searching the last `window` bytes of output, decoded as UTF-8
// with replacement, after every chunk; the work of a call is proportional to its chunk.
class AgentDetector {
 public:
  enum class Kind { claudeCode, codex, kimi, gemini, aider };

  // Detection order.
  static constexpr std::array<Kind, 5> allCases{Kind::claudeCode, Kind::codex, Kind::kimi,
                                                Kind::gemini, Kind::aider};

  struct Signature {
    Kind kind = Kind::claudeCode;
    std::vector<std::string_view> texts;  // case-sensitive, searched in this order
  };

  // The signature table, in detection order.
  static std::span<const Signature> signatures();

  // The Claude Code window title in ICU regular-expression syntax: an OSC 0 title with at
  // most 8 characters other than BEL and ESC before "Claude Code".
  static constexpr std::string_view claudeTitle{"\x1b\\]0;[^\x07\x1b]{0,8}Claude Code", 26};

  static constexpr std::size_t window = 8192;  // bytes of output kept for matching

  // The kind this chunk newly brings to light, or nothing. At most one kind per call, the
  // first in detection order; another kind still in the window is reported by the next call
  // (an empty chunk will do). Once all five are found, chunks are ignored.
  std::optional<Kind> feed(std::span<const std::uint8_t> chunk);

  // Forgets the output and the kinds found.
  void reset();

 private:
  static constexpr std::size_t keep = 64;  // output tail kept to match across chunk seams

  void scan(std::span<const std::uint8_t> chunk);
  void saw(Kind kind, std::uint64_t start);

  std::uint8_t found_ = 0;   // bit per Kind
  std::uint64_t total_ = 0;  // output bytes since creation or reset
  // Stream position of the latest occurrence of each kind's signature.
  std::array<std::optional<std::uint64_t>, 5> lastSeen_{};
  std::array<std::uint8_t, keep> tail_{};
  std::size_t tailLength_ = 0;
};

// The raw value: the case name ("claudeCode", ...). Any other text is no kind.
std::string_view toString(AgentDetector::Kind kind);
std::optional<AgentDetector::Kind> parseAgentKind(std::string_view rawValue);

// "Claude Code", "Codex", "Kimi Code", "Gemini CLI", "Aider".
std::string_view displayName(AgentDetector::Kind kind);

// True for the kinds whose configuration file takes our hooks (the three below).
bool hasDeterministicHook(AgentDetector::Kind kind);

// The agent's configuration file, "~" standing for the home directory; nothing for the
// kinds without a hook mechanism.
std::optional<std::string_view> configFile(AgentDetector::Kind kind);

// Every hook command is one line for a POSIX shell that writes to the terminal named by
// PELORAND_TTY, never fails, and does nothing when PELORAND_TTY is unset.
namespace AgentPromptHook {

// Opens the payload of the prompt report (OSC 1337) that follows the "Agent=active" marker.
inline constexpr std::string_view promptOSC = "vesk-prompt=";

// Writes the "Agent=<event>" marker and a prompt report with the Base64 of the named JSON
// field of the hook's standard input (list prompts joined from their text parts), trimmed
// and cut to 600 characters. Needs python3; without it the report is empty.
std::string submitCommand(std::string_view event, std::string_view jsonField);

// The earlier form, which took only the text form of the field; built so that merges can
// find and remove it.
std::string legacySubmitCommand(std::string_view event, std::string_view jsonField);

// Whether a hook command found in a configuration file reports prompts.
bool capturesPrompt(std::string_view command);

// Whether a reported prompt may label a task: typed by the user, not blank, and not one of
// the texts an agent submits by itself ("<task-notification...", "<system-reminder...").
bool acceptsAsLabel(std::string_view prompt, bool humanSubmitted);

}  // namespace AgentPromptHook

namespace ClaudeNotifyHook {

inline constexpr std::string_view notifyMatcher =
    "permission_prompt|agent_needs_input|elicitation_dialog";

// Our entries are those with a command containing this word.
inline constexpr std::string_view ownMarker = "PelorandAgent=";

// The marker command for an event word, in the single-quoted form used in settings.json.
std::string command(std::string_view event);

// Installs the Stop, Notification and UserPromptSubmit hooks into the settings object,
// keeping the user's other keys, their order and the user's own hook entries; an older
// entry of ours is replaced. An event whose value is not a list of objects is left alone.
// Returns nothing when nothing is to change, or when `settings` is not a JSON object.
std::optional<nlohmann::ordered_json> merge(const nlohmann::ordered_json& settings);

}  // namespace ClaudeNotifyHook

// Appending hook tables to a TOML configuration file as text, so the user's formatting and
// comments stay as they are.
namespace TomlHookAppend {

// Opens the appended section.
inline constexpr std::string_view sectionHeader = "# Pelorand agent notifications\n";

struct Block {
  std::string marker;  // occurs in a file exactly when this hook is installed
  std::string toml;    // the block's lines, no final line feed
  bool operator==(const Block&) const = default;
};

// The result of a merge.
struct Write {
  std::string text;  // the complete new content of the file
  bool operator==(const Write&) const = default;
};
struct AlreadyPresent {  // every hook is installed: change nothing
  bool operator==(const AlreadyPresent&) const = default;
};
struct Conflict {  // the file's own `hooks` key cannot take our tables: change nothing
  bool operator==(const Conflict&) const = default;
};
using Merge = std::variant<Write, AlreadyPresent, Conflict>;

// A TOML basic string holding `text`.
std::string basicString(std::string_view text);

// The section header, then the blocks' TOML separated by one empty line.
std::string joined(std::span<const Block> blocks);

// Appends the blocks whose marker is missing, after exactly one empty line, ending in a line
// feed. Conflict when a top-level `hooks = ...` line comes before any table header, or when
// `text` is valid TOML and the result would not be. Lines may end in LF or CR LF.
Merge merge(std::string_view text, std::span<const Block> blocks);

}  // namespace TomlHookAppend

namespace CodexNotifyHook {

// The marker command for an event word, in the double-quoted form.
std::string command(std::string_view event);

// Stop, PermissionRequest and UserPromptSubmit, as [[hooks.<Event>]] tables.
const std::vector<TomlHookAppend::Block>& blocks();
// The whole section, for showing to the user (for example after a conflict).
const std::string& hookBlock();

TomlHookAppend::Merge merge(std::string_view text);

}  // namespace CodexNotifyHook

namespace KimiNotifyHook {

// Stop, PermissionRequest and UserPromptSubmit, as [[hooks]] tables with an `event` key.
const std::vector<TomlHookAppend::Block>& blocks();
const std::string& hookBlock();

// The prompt hook table of earlier versions, with its final line feed.
const std::string& legacyBlock();

// Like TomlHookAppend::merge, after removing every legacy prompt block (also one that ends
// the file without its line feed); a removal alone is a write. When the text without the
// blocks cannot take the merge (a conflict, or TOML that no longer loads), the merge goes
// into the text as it is, beside the legacy block, which already reports prompts.
TomlHookAppend::Merge merge(std::string_view text);

}  // namespace KimiNotifyHook

}  // namespace vesk
