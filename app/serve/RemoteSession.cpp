// The session line before a command, and stopping that session on the host.

#include "serve/RemoteSession.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace vesk::app {

namespace {

// Run by /bin/sh. The fields of /proc/PID/stat after the command name's closing ") " start
// with field 3, so $4 is field 6 (the session) and $20 field 22 (the start time); the name
// may hold ") " itself, hence the longest match.
constexpr std::string_view kSessionScript =
    "read -r l < /proc/$$/stat || exit 0; set -f; set -- ${l##*) }; s=$4; "
    "read -r l < /proc/$s/stat || exit 0; set -- ${l##*) }; echo \"TOKEN $s ${20}\"";

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string commandWithSessionLine(std::string_view command, std::string_view token) {
  std::string script(kSessionScript);
  script.replace(script.find("TOKEN"), 5, "vesk-" + std::string(token));
  // No single quote, backslash or "!" in the script: every login shell passes it on as it is.
  return "sh -c '" + script + "'\n" + std::string(command);
}

std::string stopSessionCommand(const RemoteSessionId& session) {
  const std::string id = std::to_string(session.id);
  // The grace is timed by /proc/uptime (centiseconds, no fork), so that a loaded host does not
  // stretch it. While any process of the session is left, the kernel gives its number to no
  // other process; so a leader that is gone leaves the session still safe to signal, and a
  // leader of another start time means the number was reused.
  std::string script =
      "if { read -r l < /proc/@/stat; } 2>/dev/null; then set -f; "
      "set -- ${l##*) }; [ \"${20}\" = @START ] || exit 0; fi; "
      "now() { read -r u _ < /proc/uptime; n=$((${u%.*} * 100 + 1${u#*.} - 100)); }; "
      "kill -s TERM -- -@ 2>/dev/null; pkill -TERM -s @ 2>/dev/null; now; d=$((n + 200)); "
      "while pgrep -s @ >/dev/null && now && [ $n -lt $d ]; do sleep 0.1; done; "
      "kill -s KILL -- -@ 2>/dev/null; pkill -KILL -s @ 2>/dev/null; now; d=$((n + 200)); "
      "while pgrep -s @ -r D,R,S,T,t >/dev/null; do now; [ $n -lt $d ] || exit 1; sleep 0.1; "
      "done; exit 0";
  script.replace(script.find("@START"), 6, std::to_string(session.startTime));
  for (std::size_t at; (at = script.find('@')) != std::string::npos;) script.replace(at, 1, id);
  return "sh -c '" + script + "'";
}

SessionLineFilter::SessionLineFilter(std::string token) : prefix_("vesk-" + token + " ") {}

void SessionLineFilter::lineEnded(std::string_view line) {
  // "vesk-TOKEN ID START"
  line.remove_prefix(prefix_.size());
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return;
  const auto id = number(line.substr(0, blank));
  const auto start = number(line.substr(blank + 1));
  if (id && start && *id > 1) {
    session_ = RemoteSessionId{static_cast<std::int64_t>(*id), *start};
  }
}

std::string SessionLineFilter::feed(std::string_view chunk) {
  if (done_) return std::string(chunk);
  std::string out;
  while (!chunk.empty() && !done_) {
    if (!held_.empty() || atLineStart_) {
      // A line start: hold it while it can still be the session line.
      const std::size_t feed = chunk.find('\n');
      const std::size_t upto = feed == std::string_view::npos ? chunk.size() : feed + 1;
      const std::size_t need = prefix_.size() > held_.size() ? prefix_.size() - held_.size() : 0;
      held_.append(chunk.substr(0, std::min(upto, need)));
      chunk.remove_prefix(std::min(upto, need));
      const std::size_t compare = std::min(held_.size(), prefix_.size());
      if (held_.compare(0, compare, prefix_, 0, compare) != 0) {
        // Not it: pass the line on.
        out += held_;
        seen_ += held_.size();
        atLineStart_ = held_.back() == '\n';
        held_.clear();
        continue;
      }
      if (held_.size() < prefix_.size()) continue;  // the chunk ended within the prefix
      // The prefix is there: the rest of the line is the session.
      const std::size_t end = chunk.find('\n');
      if (end == std::string_view::npos) {
        // A line this long is not ours: pass it on.
        if (held_.size() + chunk.size() > prefix_.size() + 64) {
          out += held_;
          out += chunk;
          seen_ += held_.size() + chunk.size();
          held_.clear();
          atLineStart_ = false;
          chunk = {};
        } else {
          held_.append(chunk);
          chunk = {};
        }
        continue;
      }
      held_.append(chunk.substr(0, end));
      chunk.remove_prefix(end + 1);
      lineEnded(held_);
      held_.clear();
      atLineStart_ = true;
      done_ = true;
      break;
    }
    // Within a line: pass on up to its end.
    const std::size_t feed = chunk.find('\n');
    const std::size_t upto = feed == std::string_view::npos ? chunk.size() : feed + 1;
    out.append(chunk.substr(0, upto));
    seen_ += upto;
    chunk.remove_prefix(upto);
    atLineStart_ = feed != std::string_view::npos;
    if (seen_ > kLookWithin) done_ = true;
  }
  out.append(chunk);
  return out;
}

std::string SessionLineFilter::finish() {
  done_ = true;
  return std::exchange(held_, {});
}

}  // namespace vesk::app
