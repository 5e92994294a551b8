// Refused connections at the bridge socket, counted rather than told one by one: a flood of
// them (any process of the user can make one) yields at most one report a second, with how
// many and why, so it can neither fill the audit log nor push a question off the screen.
#pragma once

#include "serve/BridgeListener.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace vesk::app {

struct RefusalSummary {
  std::uint64_t count = 0;
  std::map<std::string, std::uint64_t> reasons;  // why, and how often
  Peer first;                                    // the first refused peer of the period
  std::set<pid_t> pids;                          // the first few peers' pids
  std::chrono::system_clock::time_point since;   // the first refusal of the period

  // "a request without a token (3), a process of another user (1)"
  std::string reasonText() const;
  // "refused 4 connections (a request without a token (3), ...) from pids 12, 40"
  std::string line() const;
};

class RefusalTally {
 public:
  using Report = std::function<void(const RefusalSummary&)>;

  // At most this many pids are named in a summary.
  static constexpr std::size_t kPidsNamed = 5;

  // Reports a refusal at once when none was reported within `period`, else with the others
  // counted until the period is over.
  RefusalTally(asio::any_io_executor executor, Report report,
               std::chrono::milliseconds period = std::chrono::seconds(1));

  void refused(const Peer& peer, std::string_view why);
  // Reports what is counted now (serve is stopping).
  void flush();

 private:
  using Clock = std::chrono::steady_clock;
  void report();

  asio::steady_timer timer_;
  Report report_;
  std::chrono::milliseconds period_;
  RefusalSummary pending_;
  Clock::time_point lastReport_{};
  bool armed_ = false;
};

}  // namespace vesk::app
