// The person's side of approval: questions shown one at a time in arrival order on the
// serve terminal, answered by single key presses, each with a deadline, withdrawn when the
// agent hangs up.
#pragma once

#include "serve/Hangup.hpp"
#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/HostTier.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::app {

struct Question {
  std::string host;    // the saved name
  std::string target;  // user@address:port, as ssh will reach it
  HostTier tier = HostTier::prod;
  CommandRisk risk = CommandRisk::mutating;
  std::string command;  // as the agent sent it
};

enum class Answer {
  once,       // y
  session,    // s: this command on this host until serve stops
  always,     // a: stored
  declined,   // n, or Enter
  timedOut,   // no key in time
  withdrawn,  // the agent hung up, or serve is stopping
};

std::string_view toString(Answer answer);

class ApprovalQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes text to the terminal as it is (the queue adds its own line ends).
  using Write = std::function<void(std::string_view)>;

  // A key that arrives this soon after a question is shown belongs to the one before (a
  // double press), not to this one.
  static constexpr std::chrono::milliseconds kKeyGuard{200};

  ApprovalQueue(asio::any_io_executor executor, Write write, std::chrono::milliseconds deadline);

  // Queues the question and waits for its answer. The deadline runs from arrival, so a
  // question that waits behind others has less time when shown; it is `timedOut` if it
  // expires unseen. `hangup` firing withdraws it.
  asio::awaitable<Answer> ask(Question question, std::shared_ptr<Hangup> hangup);

  // A key typed on the serve terminal. Discarded when no question is shown.
  void keyPressed(char key, Clock::time_point at = Clock::now());

  // Withdraws every open question (serve is stopping).
  void withdrawAll();

  std::size_t waiting() const { return queue_.size(); }

 private:
  struct Entry {
    explicit Entry(asio::any_io_executor executor) : wake(executor), deadline(executor) {}
    Question question;
    std::optional<Answer> answer;
    asio::steady_timer wake;
    asio::steady_timer deadline;
    Clock::time_point shownAt;
    bool shown = false;
  };

  void finish(const std::shared_ptr<Entry>& entry, Answer answer);
  void showFront();

  asio::any_io_executor executor_;
  Write write_;
  std::chrono::milliseconds deadline_;
  std::deque<std::shared_ptr<Entry>> queue_;
};

}  // namespace vesk::app
