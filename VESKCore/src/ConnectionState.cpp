/*
 * Turns a failed connection into the next step: retry after a delay, or stop.
 * ReconnectFailureClass::classify reads the transport's error, and ReconnectScheduler::next takes
 * the resulting class and picks a delay from the fast policy when the server was never reached, or
 * from the slow one when it was. The scheduler keeps attempt numbers and failure counts between
 * calls, so next is to be called once per failure. ReconnectPolicy holds no progress and works out
 * one delay from an attempt number.
 */
#include <vesk/core/ConnectionState.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace vesk {

std::string describe(const ConnectionState& state) {
  struct Describe {
    std::string operator()(ConnectionState::Idle) const { return "idle"; }
    std::string operator()(ConnectionState::Connecting) const { return "connecting"; }
    std::string operator()(ConnectionState::Connected) const { return "connected"; }
    std::string operator()(const ConnectionState::Reconnecting& s) const {
      return "reconnecting(attempt: " + std::to_string(s.attempt) + ")";
    }
    std::string operator()(const ConnectionState::Disconnected& s) const {
      return "disconnected(" + s.reason + ")";
    }
  };
  return std::visit(Describe{}, state.value);
}

// Doubles the base with each attempt, counted from 1, up to maxDelay: without jitter, base 1 and
// maxDelay 5 give 1, 2, 4, 5. Past maxAttempts there is no delay and the caller must supply its
// own.
std::optional<double> ReconnectPolicy::delay(std::int64_t attempt,
                                             const RandomInRange& random) const {
  if (attempt < 1 || attempt > maxAttempts) return std::nullopt;
  // In floating point: a large exponent saturates to infinity and the cap applies, where
  // an integer shift would overflow. A zero base stays zero rather than 0 * inf = NaN.
  const double growth = std::exp2(static_cast<double>(attempt - 1));
  double d = std::min(base == 0 ? 0.0 : base * growth, maxDelay);
  // Jitter can raise a delay that is already at the cap, so the cap is applied a second time.
  if (jitter > 0 && random) d = std::min(d * random(1 - jitter, 1 + jitter), maxDelay);
  return d;
}

ReconnectFailureClass ReconnectFailureClass::classify(const TransportError& failure) {
  if (failure.is<TransportError::AuthFailed>()) return authRejected;
  if (failure.is<TransportError::HostKeyMismatch>()) return fatal;
  const auto* sftp = std::get_if<TransportError::Sftp>(&failure.value);
  // An error of another kind counts as having reached the server, which selects the slow policy.
  if (!sftp) return serverTouched;
  // The phrases a transport uses for a failure that never reached the server.
  static constexpr std::array<std::string_view, 4> untouched = {
      "dns resolution", "socket()", "connect() failed", "connect() timed out"};
  std::string lower = sftp->message;
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (const auto phrase : untouched) {
    if (lower.find(phrase) != std::string::npos) return serverUntouched;
  }
  return serverTouched;
}

std::string_view toString(ReconnectFailureClass failureClass) {
  switch (ReconnectFailureClass::Value(failureClass)) {
    case ReconnectFailureClass::serverUntouched:
      return "serverUntouched";
    case ReconnectFailureClass::serverTouched:
      return "serverTouched";
    case ReconnectFailureClass::authRejected:
      return "authRejected";
    case ReconnectFailureClass::fatal:
      return "fatal";
  }
  return "serverTouched";
}

std::string_view toString(ReconnectScheduler::StopReason reason) {
  switch (reason) {
    case ReconnectScheduler::StopReason::authRejected:
      return "authRejected";
    case ReconnectScheduler::StopReason::hostKeyChanged:
      return "hostKeyChanged";
  }
  return "authRejected";
}

ReconnectScheduler::ReconnectScheduler(ReconnectPolicy fast, ReconnectPolicy slow,
                                       std::int64_t maxAuthFailures, bool stopOnAuthRejection)
    : fast_(fast),
      slow_(slow),
      maxAuthFailures_(maxAuthFailures),
      stopOnAuthRejection_(stopOnAuthRejection) {}

double ReconnectScheduler::initialDelay(const RandomInRange& random) const {
  // Keeps the dereference below valid: delay(1) has a value only if maxAttempts is at least 1.
  if (fast_.maxAttempts < 1) return 0.5;
  return *fast_.delay(1, random);
}

ReconnectScheduler::Decision ReconnectScheduler::touched(const RandomInRange& random) {
  ++touchedStreak_;
  // The attempt number goes on rising after the policy runs out, so later failures use
  // touchedFallback until the number is set back to 1.
  const auto d = slow_.delay(slowAttempt_++, random);
  return Decision::retry(d.value_or(touchedFallback));
}

ReconnectScheduler::Decision ReconnectScheduler::next(ReconnectFailureClass failure,
                                                      const RandomInRange& random) {
  switch (ReconnectFailureClass::Value(failure)) {
    case ReconnectFailureClass::serverUntouched: {
      // Failing short of the server ends the run of touched failures, but authFailures_ stays as
      // it is.
      touchedStreak_ = 0;
      slowAttempt_ = 1;
      const auto d = fast_.delay(fastAttempt_++, random);
      return Decision::retry(d.value_or(untouchedFallback));
    }
    case ReconnectFailureClass::serverTouched:
      return touched(random);
    case ReconnectFailureClass::authRejected:
      ++authFailures_;
      // With maxAuthFailures_ at 2, the first rejection is retried like a touched failure and the
      // second one stops.
      if (stopOnAuthRejection_ && authFailures_ >= maxAuthFailures_) {
        return Decision::stop(StopReason::authRejected);
      }
      return touched(random);
    case ReconnectFailureClass::fatal:
      return Decision::stop(StopReason::hostKeyChanged);
  }
  return touched(random);
}

void ReconnectScheduler::pathChanged() {
  // authFailures_ is left alone, so a path change gives no extra rejected logins; reset clears it
  // as well.
  fastAttempt_ = 1;
  slowAttempt_ = 1;
  touchedStreak_ = 0;
}

void ReconnectScheduler::reset() {
  pathChanged();
  authFailures_ = 0;
}

}  // namespace vesk
