/*
 * Computes the wait that keeps two starts minSpacing apart; without an earlier start it is 0.
 */
#include <vesk/core/ConnectGatePolicy.hpp>

namespace vesk {

double ConnectGatePolicy::wait(std::optional<double> lastStart, double now) const {
  if (!lastStart) return 0;
  const double elapsed = now - *lastStart;
  return elapsed >= minSpacing ? 0 : minSpacing - elapsed;
}

}  // namespace vesk
