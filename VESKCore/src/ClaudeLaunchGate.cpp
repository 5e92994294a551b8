/*
 * Writes the shell function that announces an agent command to the terminal and waits before
 * running it, and chooses what to do at that launch.
 */
#include <vesk/core/ClaudeLaunchGate.hpp>

namespace vesk {

namespace AgentLaunchGate {

std::string shellFunction(std::string_view command, std::string_view kind) {
  const std::string name(command);
  std::string text = name + "() {\n";
  // A first word that is no option, such as a subcommand, skips the wait. The `command` builtin
  // bypasses this function, which would otherwise call itself.
  text += R"(    case "${1:-}" in ""|-*) ;; *) command )" + name +
          R"( "$@"; return ;; esac)"
          "\n";
  text += "    if [ -t 0 ]; then\n";
  text += R"(        printf '\033]1337;)" + std::string(oscPrefix) + std::string(kind) +
          R"(\007')"
          "\n";
  text += "        IFS= read -r -t " + std::to_string(shellTimeoutSeconds) + " __vesk_ready\n";
  text += "    fi\n";
  text += "    command " + name +
          R"( "$@")"
          "\n";
  text += "}";
  return text;
}

}  // namespace AgentLaunchGate

namespace ClaudeLaunchGate {

Action decide(bool enabled, bool declined) {
  if (enabled) return Action::ensureRegisteredThenRelease;
  return declined ? Action::releaseOnly : Action::askThenRelease;
}

}  // namespace ClaudeLaunchGate

}  // namespace vesk
