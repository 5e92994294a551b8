// Questions to the person at `vesk serve`, one at a time, answered with single keys.

#include "serve/ApprovalQueue.hpp"

#include "common/VisibleText.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly when optimising with
// the sanitizers and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vesk::app {

namespace {

// The rows a question takes besides its command: a blank line, the header, the note of rows
// not shown, the restated fields (two rows on a narrow screen), the keys, and the row the
// cursor rests on after them.
constexpr std::size_t kOwnRows = 7;
// However small the screen, this many rows of the command are shown.
constexpr std::size_t kFewestRows = 4;

// Counts UTF-8 characters, not bytes: a continuation byte has the bits 10xxxxxx, so masking with
// 0xC0 leaves 0x80 and it is skipped. A two-byte "é" counts once. The cast to unsigned keeps the
// mask independent of whether char is signed.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// A last line without a newline still counts, and a trailing newline does not open another: "a\nb"
// is 2, "a\n" is 1, and empty text is 1.
std::size_t lines(std::string_view text) {
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (text.empty() || text.back() != '\n' ? 1 : 0);
}

std::string plural(std::size_t count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

}  // namespace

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
  // Reached only by a value outside the enum, which then reads as a refusal. AgentRequests writes
  // these words into the audit record's approval field.
  return "declined";
}

// On a 24-row screen 24 - 7 = 17 rows go to the command. At 11 rows or fewer the minimum of 4
// applies, which also keeps the unsigned subtraction from wrapping.
std::size_t commandRowsThatFit(Screen screen) {
  return screen.rows > kOwnRows + kFewestRows ? screen.rows - kOwnRows : kFewestRows;
}

// Builds the text without touching the queue. The first view shows the command's head and tail
// with a note of the gap between them; a page view shows one stretch of that gap. Both end with
// the same fields and keys.
std::string drawQuestion(const Question& q, const std::vector<std::string>& rows,
                         const QuestionView& view, std::size_t columns, bool complete,
                         std::size_t waiting, std::chrono::seconds left) {
  const std::size_t total = rows.size();
  // Rows from tailStart on were already shown in the first view, so paging stops there. The min
  // keeps the subtraction from going below zero.
  const std::size_t tailStart = total - std::min(view.tail, total);
  std::string text = "\n";
  const auto shownRows = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < total; ++i) text += rows[i] + "\n";
  };
  if (!view.page) {
    text += "== The agent asks to run this command";
    if (waiting > 0) text += " (" + std::to_string(waiting) + " more waiting)";
    text += ":\n";
    shownRows(0, view.head);
    if (view.head < tailStart) {
      text += "   ... rows " + std::to_string(view.head + 1) + " to " + std::to_string(tailStart) +
              " of " + std::to_string(total) + " are not shown: [v] pages through them ...\n";
    }
    shownRows(tailStart, total);
  } else {
    text += "== Rows " + std::to_string(view.from + 1) + " to " + std::to_string(view.to) + " of " +
            std::to_string(total) + " of the command:\n";
    shownRows(view.from, view.to);
    if (view.to < tailStart) {
      text += "   ... rows " + std::to_string(view.to + 1) + " to " + std::to_string(tailStart) +
              " still to see: [v] shows the next ones ...\n";
    }
  }
  // What it runs as, after the command and right above the keys: nothing the command holds
  // can stand here. Broken between fields where the screen is narrower.
  const std::vector<std::string> fields = {
      "host " + visibleText(q.host) + " (" + visibleText(q.target) + ")",
      "user " + visibleText(q.user), "tier " + std::string(toString(q.tier)),
      "risk " + std::string(toString(q.risk)),
      plural(characters(q.command), "character") +
          (lines(q.command) > 1 ? " in " + plural(lines(q.command), "line") : "")};
  std::string row = "  ";
  for (const auto& field : fields) {
    // A size above 2 means the row already holds a field, so a field wider than the screen gets a
    // row of its own instead of leaving a blank one before it.
    if (row.size() > 2 && columnsAtMost(row) + 2 + columnsAtMost(field) > columns) {
      text += row + "\n";
      row = "  ";
    }
    row += "  " + field;
  }
  text += row + "\n";
  const bool dangerous = q.risk == CommandRisk::dangerous;
  // The keys offered here must match what keyPressed accepts: no approval before every row was
  // shown, and only a single run for a dangerous command.
  if (!complete) {
    text += "   [v] next rows  [n] no (default)";
  } else if (dangerous) {
    text += "   [y] run once  [n] no (default)";
  } else {
    text += "   [y] once  [s] this session  [a] always  [n] no (default)";
  }
  // The deadline may have passed before its handler has run, so a negative remainder is shown as
  // 0.
  text += "  " + std::to_string(std::max<long long>(0, left.count())) + " s left";
  if (!complete) text += "; see every row to approve";
  text += "\n";
  return text;
}

ApprovalQueue::ApprovalQueue(asio::any_io_executor executor, Write write,
                             std::chrono::milliseconds deadline, Size size)
    : executor_(executor), write_(std::move(write)), deadline_(deadline), size_(std::move(size)) {}

Screen ApprovalQueue::screen() const { return size_ ? size_() : Screen{}; }

// The deadline starts when the question is queued, not when it is shown, so time spent behind
// other questions counts and a question can time out unseen. The entry is shared between this
// coroutine and the queue; the callbacks hold it weakly.
asio::awaitable<Answer> ApprovalQueue::ask(Question question, std::shared_ptr<Hangup> hangup) {
  auto entry = std::make_shared<Entry>(executor_);
  entry->question = std::move(question);
  queue_.push_back(entry);
  std::weak_ptr<Entry> weak = entry;
  entry->deadline.expires_after(deadline_);
  // Cancelling the timer in finish also calls this handler, with an error set, and that must not
  // count as a timeout.
  entry->deadline.async_wait([this, weak](std::error_code error) {
    if (auto held = weak.lock(); held && !error) finish(held, Answer::timedOut);
  });
  if (hangup) {
    hangup->subscribe([this, weak] {
      if (auto held = weak.lock()) finish(held, Answer::withdrawn);
    });
  }
  // finish removes an entry from the queue, so an unanswered one is still in it and front() is
  // valid; the answer is therefore tested first.
  if (!entry->answer && queue_.front() == entry && !entry->shown) {
    showFront();
  } else if (!entry->answer) {
    // The one shown says how many wait behind it.
    otherLinesShown();
  }
  // The wake timer never expires by itself; finish cancels it to resume this coroutine. Testing
  // the answer before waiting matters, because a cancel with nobody waiting is lost.
  while (!entry->answer) {
    entry->wake.expires_at(asio::steady_timer::time_point::max());
    std::error_code ignored;
    co_await entry->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (hangup) hangup->subscribe({});
  co_return *entry->answer;
}

// Row numbers hold for one width only, so a new width discards the paging done so far. With room
// for 17 rows, a 40-row command gets a head of 8 and a tail of 9, leaving rows 9 to 31 to page
// through.
void ApprovalQueue::layout(Entry& entry) {
  const Screen now = screen();
  if (entry.columns != now.columns || entry.rows.empty()) {
    // Laid out anew for this width; a long command must then be paged through anew.
    entry.columns = now.columns;
    entry.rows = framedRows(entry.question.command, now.columns);
    const std::size_t fit = commandRowsThatFit(now);
    entry.view = {};
    if (entry.rows.size() <= fit) {
      entry.view.head = entry.rows.size();
      entry.complete = true;
    } else {
      entry.view.head = fit / 2;
      entry.view.tail = fit - entry.view.head;
      entry.complete = false;
    }
  }
}

void ApprovalQueue::draw(Entry& entry, bool bell) {
  if (!write_) return;
  layout(entry);
  // Rounded up: a fresh question shows the whole deadline.
  const auto left = std::chrono::ceil<std::chrono::seconds>(entry.deadline.expiry() - Clock::now());
  const std::size_t waiting = queue_.empty() ? 0 : queue_.size() - 1;
  write_((bell ? "\a" : "") + drawQuestion(entry.question, entry.rows, entry.view, entry.columns,
                                           entry.complete, waiting, left));
}

// The bell rings only here, not on pages or redraws. shownAt is taken after the write, so the key
// guard counts from when the question was written out.
void ApprovalQueue::showFront() {
  if (queue_.empty() || !write_) return;
  auto& entry = *queue_.front();
  entry.shown = true;
  draw(entry, true);
  entry.shownAt = Clock::now();
}

// Continues where the last view stopped. With 40 rows, a head of 8, a tail of 9 and room for 17,
// the first page shows rows 9 to 25 and the second 26 to 31, which makes the question complete.
void ApprovalQueue::nextPage(Entry& entry) {
  layout(entry);
  if (entry.complete) return;
  const std::size_t tailStart = entry.rows.size() - entry.view.tail;
  const std::size_t from = entry.view.page ? entry.view.to : entry.view.head;
  entry.view.page = true;
  entry.view.from = from;
  entry.view.to = std::min(tailStart, from + commandRowsThatFit(screen()));
  entry.complete = entry.view.to >= tailStart;
  draw(entry, false);
  // Restarts the key guard, so a key pressed just as the last page appears cannot approve rows
  // nobody has read.
  entry.shownAt = Clock::now();
}

// Posting the redraw lets the caller finish first, and the flag merges several calls into one
// redraw. The front is tested again inside because it may have changed by then.
void ApprovalQueue::otherLinesShown() {
  if (redrawPending_ || queue_.empty() || !queue_.front()->shown) return;
  redrawPending_ = true;
  asio::post(executor_, [this] {
    redrawPending_ = false;
    if (queue_.empty() || !queue_.front()->shown || queue_.front()->answer) return;
    draw(*queue_.front(), false);
  });
}

// Keys within kKeyGuard of the question or page appearing are dropped, so typing meant for
// something earlier does not answer it. Enter declines, and unknown keys do nothing.
void ApprovalQueue::keyPressed(char key, Clock::time_point at) {
  if (queue_.empty() || !queue_.front()->shown) return;
  // A copy of the pointer, because finish erases the queue's own while it still uses the entry.
  const auto entry = queue_.front();
  if (at < entry->shownAt + kKeyGuard) return;
  const bool dangerous = entry->question.risk == CommandRisk::dangerous;
  const bool seen = entry->complete;
  switch (key) {
    case 'y':
    case 'Y':
      if (seen) finish(entry, Answer::once);
      break;
    case 's':
    case 'S':
      if (seen && !dangerous) finish(entry, Answer::session);
      break;
    case 'a':
    case 'A':
      if (seen && !dangerous) finish(entry, Answer::always);
      break;
    case 'v':
    case 'V':
      nextPage(*entry);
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
  // The first answer wins: a key, the deadline and a hangup can all arrive for the same entry.
  if (entry->answer) return;
  // Set before wake is cancelled, so that ask finds the answer when it resumes.
  entry->answer = answer;
  entry->deadline.cancel();
  entry->wake.cancel();
  // Must be read before the erase, after which the entry is no longer in the queue.
  const bool wasFront = !queue_.empty() && queue_.front() == entry;
  queue_.erase(std::remove(queue_.begin(), queue_.end(), entry), queue_.end());
  // A question that ended while still waiting its turn was never on the screen, so nothing is said
  // about it.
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
  // Only the end of the front question brings up the next; one that ends further back leaves the
  // shown question in place.
  if (wasFront) showFront();
}

}  // namespace vesk::app
