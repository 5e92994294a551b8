// The person's side of approval: questions shown one at a time in arrival order on the
// serve terminal, answered by single key presses, each with a deadline, withdrawn when the
// agent hangs up. The command is shown in a frame it cannot imitate, and what it runs as is
// restated on the line right above the keys.
#pragma once

#include "serve/Hangup.hpp"
#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/HostTier.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app {

struct Question {
  std::string host;    // the saved name
  std::string user;    // the user ssh logs in as
  std::string target;  // user@address:port, as ssh will reach it
  HostTier tier = HostTier::prod;
  CommandRisk risk = CommandRisk::mutating;
  std::string command;  // as the agent sent it
};

enum class Answer {
  once,       // y
  session,    // s: this command on this host as this user until serve stops
  always,     // a: stored
  declined,   // n, or Enter
  timedOut,   // no key in time
  withdrawn,  // the agent hung up, or serve is stopping
};

std::string_view toString(Answer answer);

// The terminal's size in columns and rows.
struct Screen {
  std::size_t columns = 80;
  std::size_t rows = 24;
};

// What part of a long command a drawing shows.
struct QuestionView {
  std::size_t head = 0;  // rows shown first from the start: all of a command that fits
  std::size_t tail = 0;  // and from the end
  bool page = false;     // a page of the rows between them, rather than the head and tail
  std::size_t from = 0;  // the page's rows [from, to)
  std::size_t to = 0;
};

// The text that draws `question` for a screen `columns` wide: its framed command (`rows`,
// framedRows at that width; `view` says which are shown), a note of the rows not shown, the
// host, user, tier, risk and length restated (broken between fields where the screen is
// narrow), and the keys on the last line. `complete`: every row has been on screen, so it may
// be approved.
std::string drawQuestion(const Question& question, const std::vector<std::string>& rows,
                         const QuestionView& view, std::size_t columns, bool complete,
                         std::size_t waiting, std::chrono::seconds left);

// How many framed rows of a command fit on `screen` beside the rest of a question.
std::size_t commandRowsThatFit(Screen screen);

class ApprovalQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes text to the terminal as it is (the queue adds its own line ends).
  using Write = std::function<void(std::string_view)>;
  using Size = std::function<Screen()>;

  // A key that arrives this soon after a question (or a page of it) is drawn belongs to what
  // was there before (a double press), not to it.
  static constexpr std::chrono::milliseconds kKeyGuard{200};

  ApprovalQueue(asio::any_io_executor executor, Write write, std::chrono::milliseconds deadline,
                Size size = {});

  // Queues the question and waits for its answer. The deadline runs from arrival, so a
  // question that waits behind others has less time when shown; it is `timedOut` if it
  // expires unseen. `hangup` firing withdraws it.
  asio::awaitable<Answer> ask(Question question, std::shared_ptr<Hangup> hangup);

  // A key typed on the serve terminal. Discarded when no question is shown. `v` shows the
  // next page of a command too long for the screen; y, s and a count only once every page
  // has been shown.
  void keyPressed(char key, Clock::time_point at = Clock::now());

  // Other lines went to the terminal: the question shown is drawn again below them (soon,
  // once for a burst of lines), so it never scrolls out of sight.
  void otherLinesShown();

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
    std::vector<std::string> rows;  // the command, framed at `columns`
    std::size_t columns = 0;
    QuestionView view;
    bool complete = false;
  };

  void finish(const std::shared_ptr<Entry>& entry, Answer answer);
  void showFront();
  void layout(Entry& entry);
  void draw(Entry& entry, bool bell);
  void nextPage(Entry& entry);
  Screen screen() const;

  asio::any_io_executor executor_;
  Write write_;
  std::chrono::milliseconds deadline_;
  Size size_;
  std::deque<std::shared_ptr<Entry>> queue_;
  bool redrawPending_ = false;
};

}  // namespace vesk::app
