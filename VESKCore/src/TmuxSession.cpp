/*
 * Builds a tmux command whose -A attaches to an existing session or creates it.
 */
#include <vesk/core/ShellQuote.hpp>
#include <vesk/core/TmuxSession.hpp>

namespace vesk::TmuxSession {

std::string attachCommand(std::string_view name) {
  return "tmux new-session -A -s " + shellQuote(name);
}

}  // namespace vesk::TmuxSession
