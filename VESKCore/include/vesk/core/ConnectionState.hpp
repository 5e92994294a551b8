#pragma once

// The state a terminal session reports, and the pure pieces that decide how it reconnects:
// one back-off policy, the classification of a failure by how far it got, and a two-tier
// scheduler. None of them reads a clock or draws random numbers itself.

#include <vesk/core/SSHTransport.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vesk {

// Returns a value in the closed range [lower, upper].
using RandomInRange = std::function<double(double lower, double upper)>;

struct ConnectionState {
  // Nothing started yet.
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  // The first connection is being made.
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  // Connection and shell are up; keystrokes flow.
  struct Connected {
    bool operator==(const Connected&) const = default;
  };
  // The connection dropped; `attempt` (from 1) is the attempt about to be made.
  struct Reconnecting {
    std::int64_t attempt = 1;
    bool operator==(const Reconnecting&) const = default;
  };
  // Given up, with a readable reason.
  struct Disconnected {
    std::string reason;
    bool operator==(const Disconnected&) const = default;
  };

  std::variant<Idle, Connecting, Connected, Reconnecting, Disconnected> value;
  bool operator==(const ConnectionState&) const = default;

  // Only connected is live.
  bool isLive() const { return std::holds_alternative<Connected>(value); }

  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(value);
  }

  static ConnectionState idle() { return {Idle{}}; }
  static ConnectionState connecting() { return {Connecting{}}; }
  static ConnectionState connected() { return {Connected{}}; }
  static ConnectionState reconnecting(std::int64_t attempt) { return {Reconnecting{attempt}}; }
  static ConnectionState disconnected(std::string reason) {
    return {Disconnected{std::move(reason)}};
  }
};

// "idle", "connecting", "connected", "reconnecting(attempt: 2)", "disconnected(<reason>)".
std::string describe(const ConnectionState& state);

// Exponential back-off of one retry loop.
struct ReconnectPolicy {
  double base = 1;       // seconds, delay of the first attempt
  double maxDelay = 30;  // seconds, upper bound of every delay
  std::int64_t maxAttempts = 0;
  double jitter = 0;  // spread of the random factor; 0 or less: no randomness
  bool operator==(const ReconnectPolicy&) const = default;

  // The delay before attempt `attempt` (from 1): base * 2^(attempt - 1), capped at maxDelay,
  // then with jitter > 0 multiplied by random(1 - jitter, 1 + jitter) and capped again.
  // nullopt when attempt is below 1 or above maxAttempts. The power is taken in floating
  // point, so any attempt number gives at most maxDelay. `random` is not called without
  // jitter, nor when it is empty (no jitter is applied then).
  std::optional<double> delay(std::int64_t attempt, const RandomInRange& random) const;
};

// How far a failed attempt got, which decides the retry tier.
class ReconnectFailureClass {
 public:
  enum class Value : std::uint8_t {
    serverUntouched,  // failed before the server was reached
    serverTouched,    // the server was reached, or the failure cannot be placed
    authRejected,     // the server refused the login
    fatal,            // retrying cannot help
  };
  using enum Value;

  constexpr ReconnectFailureClass(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // authFailed: authRejected; hostKeyMismatch: fatal; an sftp message containing, in any
  // letter case, "dns resolution", "socket()", "connect() failed" or "connect() timed out":
  // serverUntouched; every other transport error: serverTouched.
  static ReconnectFailureClass classify(const TransportError& failure);
  // Any failure that is not a TransportError: serverTouched.
  template <class Failure>
  static constexpr ReconnectFailureClass classify(const Failure&) {
    return Value::serverTouched;  // qualified: GCC 12 fails on the using-enum name here
  }

 private:
  Value value_;
};

std::string_view toString(ReconnectFailureClass failureClass);

// Turns a sequence of classified failures into retry-after or stop. Failures that never
// reached the server walk the fast tier, then retry every 2 s without end; failures at the
// server walk the slow tier, then retry every 300 s. Only a rejected login (when enabled)
// or a changed host key stops. Keeps no stopped state: a further next() is answered afresh.
class ReconnectScheduler {
 public:
  struct Retry {
    double after = 0;  // seconds
    bool operator==(const Retry&) const = default;
  };
  enum class StopReason : std::uint8_t { authRejected, hostKeyChanged };
  struct Stop {
    StopReason reason = StopReason::authRejected;
    bool operator==(const Stop&) const = default;
  };
  struct Decision {
    std::variant<Retry, Stop> value;
    bool operator==(const Decision&) const = default;
    static Decision retry(double after) { return {Retry{after}}; }
    static Decision stop(StopReason reason) { return {Stop{reason}}; }
  };

  // Seconds a spent tier keeps retrying at.
  static constexpr double untouchedFallback = 2.0;
  static constexpr double touchedFallback = 300.0;

  ReconnectScheduler(ReconnectPolicy fast, ReconnectPolicy slow, std::int64_t maxAuthFailures,
                     bool stopOnAuthRejection);

  const ReconnectPolicy& fast() const { return fast_; }
  const ReconnectPolicy& slow() const { return slow_; }
  std::int64_t maxAuthFailures() const { return maxAuthFailures_; }
  bool stopOnAuthRejection() const { return stopOnAuthRejection_; }
  // Rejected logins since creation or reset().
  std::int64_t authFailures() const { return authFailures_; }
  // Failures in a row that reached the server.
  std::int64_t touchedStreak() const { return touchedStreak_; }

  bool operator==(const ReconnectScheduler&) const = default;

  // Delay before the very first attempt: 0.5 when the fast tier allows no attempt, else
  // the fast tier's first delay (with its jitter). Changes nothing.
  double initialDelay(const RandomInRange& random) const;

  // Records the failure of the attempt that just ended and decides the next step.
  Decision next(ReconnectFailureClass failure, const RandomInRange& random);

  // The network path changed: both tiers start over; authFailures is kept.
  void pathChanged();

  // After a successful connection: every counter back to its initial value.
  void reset();

 private:
  Decision touched(const RandomInRange& random);

  ReconnectPolicy fast_;
  ReconnectPolicy slow_;
  std::int64_t maxAuthFailures_;
  bool stopOnAuthRejection_;
  std::int64_t fastAttempt_ = 1;
  std::int64_t slowAttempt_ = 1;
  std::int64_t authFailures_ = 0;
  std::int64_t touchedStreak_ = 0;
};

std::string_view toString(ReconnectScheduler::StopReason reason);

}  // namespace vesk

template <>
struct std::hash<vesk::ReconnectFailureClass> {
  std::size_t operator()(vesk::ReconnectFailureClass failureClass) const noexcept {
    return static_cast<std::size_t>(vesk::ReconnectFailureClass::Value(failureClass));
  }
};
