// Counting refused connections.

#include "serve/RefusalTally.hpp"

namespace vesk::app {

// Batches refused connections into summaries. refused() adds to pending_ and either reports at
// once or arms one timer for the end of the period; the timer and flush() both end in report(),
// which hands the batch over and starts an empty one.
std::string RefusalSummary::reasonText() const {
  std::string text;
  for (const auto& [why, times] : reasons) {
    if (!text.empty()) text += ", ";
    text += why + " (" + std::to_string(times) + ")";
  }
  return text;
}

std::string RefusalSummary::line() const {
  std::string text = "refused " + std::to_string(count) + " connection" + (count == 1 ? "" : "s") +
                     ": " + reasonText();
  if (!pids.empty()) {
    text += pids.size() == 1 ? "; from pid " : "; from pids ";
    bool leading = true;
    for (const pid_t pid : pids) {
      text += (leading ? "" : ", ") + std::to_string(pid);
      leading = false;
    }
    // The set stops growing at the limit, so a full one can't tell whether more peers came.
    if (pids.size() == RefusalTally::kPidsNamed) text += " and maybe others";
  }
  return text;
}

RefusalTally::RefusalTally(asio::any_io_executor executor, Report report,
                           std::chrono::milliseconds period)
    : timer_(executor), report_(std::move(report)), period_(period) {}

void RefusalTally::refused(const Peer& peer, std::string_view why) {
  if (pending_.count == 0) {
    pending_.first = peer;
    pending_.since = std::chrono::system_clock::now();
  }
  ++pending_.count;
  ++pending_.reasons[std::string(why)];
  if (pending_.pids.size() < kPidsNamed && peer.pid > 0) pending_.pids.insert(peer.pid);
  if (armed_) return;
  // With a period of 1 s and a report at 10.0, a refusal at 10.3 arms the timer for 11.0 and one
  // at 10.6 is only counted.
  const auto due = lastReport_ + period_;
  if (Clock::now() >= due) {
    report();
    return;
  }
  armed_ = true;
  timer_.expires_at(due);
  timer_.async_wait([this](std::error_code error) {
    armed_ = false;
    if (!error) report();
  });
}

void RefusalTally::flush() {
  timer_.cancel();
  armed_ = false;
  report();
}

void RefusalTally::report() {
  if (pending_.count == 0) return;
  lastReport_ = Clock::now();
  // Emptied before the callback runs, so a refusal made during it starts a new batch.
  const RefusalSummary summary = std::move(pending_);
  pending_ = {};
  if (report_) report_(summary);
}

}  // namespace vesk::app
