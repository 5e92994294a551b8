#pragma once

// Holding an agent's start until the application has prepared it: a shell function under the
// agent's command name announces an interactive launch to the terminal and waits for the
// application to release it (a line on the terminal's input), at most shellTimeoutSeconds.

#include <string>
#include <string_view>

namespace vesk {

namespace AgentLaunchGate {

// Opens the payload of the launch report: ESC "]1337;" oscPrefix <kind> BEL.
inline constexpr std::string_view oscPrefix = "vesk-agent-launch=";
// Longest wait of the shell function for the release line.
inline constexpr int shellTimeoutSeconds = 20;
// The application releases a waiting shell within this many seconds of the report, before
// the shell gives up on its own.
inline constexpr double appDeadline = 17.0;

// The definition of a shell function named `command` (eight lines, no final line feed). Run
// with a first argument that is a subcommand (not empty, not an option) it runs the real
// command at once; otherwise, when standard input is a terminal, it writes the launch report
// for `kind` and waits for one line, then runs the real command with all arguments.
//
// Both texts are inserted as they are: `command` must be a shell function name and `kind` a
// word that neither the single quotes nor printf reinterpret (letters and digits, such as a
// raw agent kind).
std::string shellFunction(std::string_view command, std::string_view kind);

}  // namespace AgentLaunchGate

namespace ClaudeLaunchGate {

// A second launch word specific to Claude Code; its use is the application's.
inline constexpr std::string_view oscToken = "vesk-claude-launch";

// What the application does when a launch is announced.
enum class Action {
  ensureRegisteredThenRelease,  // make sure the gateway is registered, then release
  releaseOnly,                  // release at once
  askThenRelease,               // ask whether to enable the gateway, then release
};

// `enabled`: the agent gateway is switched on; `declined`: the user turned down setting it up.
Action decide(bool enabled, bool declined);

}  // namespace ClaudeLaunchGate

}  // namespace vesk
