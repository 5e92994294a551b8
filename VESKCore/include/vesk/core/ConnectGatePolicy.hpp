#pragma once

#include <optional>

namespace vesk {

// Spaces out the starts of connection attempts.
struct ConnectGatePolicy {
  double minSpacing = 0;  // seconds between two starts, at least
  bool operator==(const ConnectGatePolicy&) const = default;

  // Seconds to wait before starting at `now`, given the previous start (both on the
  // caller's clock): 0 without a previous start or once minSpacing has passed, else what
  // is left of it. A `now` before `lastStart` waits longer than minSpacing.
  double wait(std::optional<double> lastStart, double now) const;
};

}  // namespace vesk
