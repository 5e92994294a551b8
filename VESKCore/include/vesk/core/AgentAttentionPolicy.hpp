#pragma once

// How loudly to tell the user that an agent finished its turn or waits for input, given
// whether the user is already looking and how recently the same news was announced.

#include <iosfwd>
#include <map>
#include <set>
#include <string_view>

namespace vesk {

class AgentAttentionPolicy {
 public:
  enum class Tier { finished, needsInput };

  enum class Signal { systemNotification, toast, dockBadge, dockBounce, sound, tabBadge };

  struct Situation {
    bool appActive = false;   // the application is the active one
    bool tabVisible = false;  // the tab is the one shown in its window
    bool windowKey = false;   // that window has the keyboard focus
    // The user is looking at the tab: all three hold.
    bool watching() const noexcept { return appActive && tabVisible && windowKey; }
    bool operator==(const Situation&) const = default;
  };

  explicit AgentAttentionPolicy(double debounce) noexcept : debounce_(debounce) {}

  // Nothing while watching. Otherwise the badges ({tabBadge, dockBadge}), plus
  // systemNotification, toast and sound when no full set was given for this tier in the last
  // `debounce` seconds (a time before the recorded one counts as within them), plus
  // dockBounce for needsInput while the application is not active. Only full sets are
  // recorded; the tiers are debounced independently.
  std::set<Signal> signals(Tier tier, const Situation& situation, double at);

  // Forgets every recorded full set.
  void reset() noexcept { lastFull_.clear(); }

  double debounce() const noexcept { return debounce_; }
  void setDebounce(double seconds) noexcept { debounce_ = seconds; }

  bool operator==(const AgentAttentionPolicy&) const = default;

 private:
  double debounce_;
  std::map<Tier, double> lastFull_;
};

// Case names, for messages.
std::string_view toString(AgentAttentionPolicy::Tier tier);
std::string_view toString(AgentAttentionPolicy::Signal signal);
std::ostream& operator<<(std::ostream& out, AgentAttentionPolicy::Tier tier);
std::ostream& operator<<(std::ostream& out, AgentAttentionPolicy::Signal signal);

}  // namespace vesk
