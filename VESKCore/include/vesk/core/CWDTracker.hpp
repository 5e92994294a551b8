#pragma once

// The remote working directory of one terminal, as its shell last reported it with OSC 7.
// Belongs to the one context that parses that terminal's output; takes no lock.

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

class CWDTracker {
 public:
  // Takes any OSC payload; those that are not valid working-directory reports change
  // nothing and give absent. A valid report always records its host, and gives its path
  // when that differs from `current()` (or there was none yet), absent when unchanged.
  std::optional<std::string> consume(std::string_view oscPayload);

  // Forgets both values, as after construction.
  void reset();

  const std::optional<std::string>& current() const { return current_; }
  const std::optional<std::string>& host() const { return host_; }
  // True once a valid report arrived since construction or the last reset().
  bool hasShellIntegration() const { return current_.has_value(); }

 private:
  std::optional<std::string> current_;
  std::optional<std::string> host_;
};

}  // namespace vesk
