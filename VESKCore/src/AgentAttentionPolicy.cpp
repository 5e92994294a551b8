/*
 * Picks which alerts an event raises and keeps, per tier, the time of the last full alert. Repeats
 * inside the debounce window get badges alone; the rest of the code turns tiers and signals into
 * text.
 */
#include <vesk/core/AgentAttentionPolicy.hpp>

#include <ostream>

namespace vesk {

std::set<AgentAttentionPolicy::Signal> AgentAttentionPolicy::signals(Tier tier,
                                                                     const Situation& situation,
                                                                     double at) {
  // Returns before lastFull_ is touched, so a watched event never delays the next full alert.
  if (situation.watching()) return {};
  std::set<Signal> result{Signal::tabBadge, Signal::dockBadge};
  // A muted repeat leaves the stored time alone: with debounce_ at 5, calls at 0, 3 and 6 give
  // full, badges, full.
  if (const auto last = lastFull_.find(tier);
      last != lastFull_.end() && at - last->second < debounce_) {
    return result;
  }
  lastFull_[tier] = at;
  result.insert({Signal::systemNotification, Signal::toast, Signal::sound});
  if (tier == Tier::needsInput && !situation.appActive) result.insert(Signal::dockBounce);
  return result;
}

std::string_view toString(AgentAttentionPolicy::Tier tier) {
  switch (tier) {
    case AgentAttentionPolicy::Tier::finished:
      return "finished";
    case AgentAttentionPolicy::Tier::needsInput:
      return "needsInput";
  }
  // Reached only by a value outside the enumerators.
  return "finished";
}

std::string_view toString(AgentAttentionPolicy::Signal signal) {
  using enum AgentAttentionPolicy::Signal;
  switch (signal) {
    case systemNotification:
      return "systemNotification";
    case toast:
      return "toast";
    case dockBadge:
      return "dockBadge";
    case dockBounce:
      return "dockBounce";
    case sound:
      return "sound";
    case tabBadge:
      return "tabBadge";
  }
  return "toast";
}

std::ostream& operator<<(std::ostream& out, AgentAttentionPolicy::Tier tier) {
  return out << toString(tier);
}

std::ostream& operator<<(std::ostream& out, AgentAttentionPolicy::Signal signal) {
  return out << toString(signal);
}

}  // namespace vesk
