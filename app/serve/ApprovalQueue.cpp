// Questions to the person at `vesk serve`, one at a time, answered with single keys.

#include "serve/ApprovalQueue.hpp"

#include "common/VisibleText.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vesk::app {

std::string_view toString(Answer answer) {
  switch (answer) {
    case Answer::once:
      return "once";
    case Answer::session:
      return "session";
    case Answer::always:
      return "always";
    case Answer::declined:
      return "declined";
    case Answer::timedOut:
      return "timedOut";
    case Answer::withdrawn:
      return "withdrawn";
  }
  return "declined";
}

ApprovalQueue::ApprovalQueue(asio::any_io_executor executor, Write write,
                             std::chrono::milliseconds deadline)
    : executor_(executor), write_(std::move(write)), deadline_(deadline) {}

asio::awaitable<Answer> ApprovalQueue::ask(Question question, std::shared_ptr<Hangup> hangup) {
  auto entry = std::make_shared<Entry>(executor_);
  entry->question = std::move(question);
  queue_.push_back(entry);
  std::weak_ptr<Entry> weak = entry;
  entry->deadline.expires_after(deadline_);
  entry->deadline.async_wait([this, weak](std::error_code error) {
    if (auto held = weak.lock(); held && !error) finish(held, Answer::timedOut);
  });
  if (hangup) {
    hangup->subscribe([this, weak] {
      if (auto held = weak.lock()) finish(held, Answer::withdrawn);
    });
  }
  if (!entry->answer && queue_.front() == entry && !entry->shown) {
    showFront();
  } else if (!entry->answer && write_) {
    write_("   (" + std::to_string(queue_.size() - 1) + " more waiting)\n");
  }
  while (!entry->answer) {
    entry->wake.expires_at(asio::steady_timer::time_point::max());
    std::error_code ignored;
    co_await entry->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (hangup) hangup->subscribe({});
  co_return *entry->answer;
}

void ApprovalQueue::showFront() {
  if (queue_.empty() || !write_) return;
  auto& entry = *queue_.front();
  entry.shown = true;
  entry.shownAt = Clock::now();
  const auto& q = entry.question;
  const bool dangerous = q.risk == CommandRisk::dangerous;
  // Rounded up: a fresh question shows the whole deadline.
  const auto left = std::chrono::ceil<std::chrono::seconds>(entry.deadline.expiry() - Clock::now());
  std::string text = "\a\n";
  text += "== The agent asks to run a command";
  if (queue_.size() > 1) text += " (" + std::to_string(queue_.size() - 1) + " more waiting)";
  text += "\n";
  text += "   host:    " + visibleText(q.host) + "  (" + visibleText(q.target) + ")\n";
  text += "   tier:    " + std::string(toString(q.tier)) +
          "    risk: " + std::string(toString(q.risk)) + "\n";
  text += "   command: " + visibleText(q.command) + "\n";
  text += dangerous ? "   [y] run once   [n] no (default)"
                    : "   [y] once   [s] this session   [a] always   [n] no (default)";
  text += "   - " + std::to_string(std::max<long long>(0, left.count())) + " s to answer\n";
  write_(text);
}

void ApprovalQueue::keyPressed(char key, Clock::time_point at) {
  if (queue_.empty() || !queue_.front()->shown) return;
  const auto entry = queue_.front();
  if (at < entry->shownAt + kKeyGuard) return;
  const bool dangerous = entry->question.risk == CommandRisk::dangerous;
  switch (key) {
    case 'y':
    case 'Y':
      finish(entry, Answer::once);
      break;
    case 's':
    case 'S':
      if (!dangerous) finish(entry, Answer::session);
      break;
    case 'a':
    case 'A':
      if (!dangerous) finish(entry, Answer::always);
      break;
    case 'n':
    case 'N':
    case '\r':
    case '\n':
      finish(entry, Answer::declined);
      break;
    default:
      break;
  }
}

void ApprovalQueue::withdrawAll() {
  while (!queue_.empty()) finish(queue_.front(), Answer::withdrawn);
}

void ApprovalQueue::finish(const std::shared_ptr<Entry>& entry, Answer answer) {
  if (entry->answer) return;
  entry->answer = answer;
  entry->deadline.cancel();
  entry->wake.cancel();
  const bool wasFront = !queue_.empty() && queue_.front() == entry;
  queue_.erase(std::remove(queue_.begin(), queue_.end(), entry), queue_.end());
  if (entry->shown && write_) {
    std::string said;
    switch (answer) {
      case Answer::once:
        said = "approved once";
        break;
      case Answer::session:
        said = "approved for this session";
        break;
      case Answer::always:
        said = "approved always (stored)";
        break;
      case Answer::declined:
        said = "declined";
        break;
      case Answer::timedOut:
        said = "no answer in time: declined";
        break;
      case Answer::withdrawn:
        said = "withdrawn: the agent is gone";
        break;
    }
    write_("   -> " + said + "\n");
  }
  if (wasFront) showFront();
}

}  // namespace vesk::app
