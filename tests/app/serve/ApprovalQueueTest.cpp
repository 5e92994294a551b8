#include "serve/ApprovalQueue.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace vesk::app {
namespace {

using Clock = ApprovalQueue::Clock;

Question question(std::string command, CommandRisk risk = CommandRisk::mutating) {
  return Question{"web-1", "deploy", "deploy@web-1:22", HostTier::prod, risk, std::move(command)};
}

// A queue on a local io_context with its screen kept, and the answers by command.
struct Bench {
  asio::io_context io;
  std::string screen;
  Screen size{120, 24};
  ApprovalQueue queue{io.get_executor(), [this](std::string_view t) { screen += t; },
                      std::chrono::seconds(30), [this] { return size; }};
  std::map<std::string, Answer> answers;

  void ask(const std::string& command, CommandRisk risk = CommandRisk::mutating,
           std::shared_ptr<Hangup> hangup = nullptr) {
    asio::co_spawn(
        io, queue.ask(question(command, risk), std::move(hangup)),
        [this, command](std::exception_ptr, Answer answer) { answers[command] = answer; });
    poll();
  }
  // A key pressed well after the question appeared.
  void press(char key) {
    queue.keyPressed(key, Clock::now() + std::chrono::seconds(1));
    poll();
  }
  // A poll that found nothing to do leaves the context stopped until restarted.
  void poll() {
    io.restart();
    io.poll();
  }
};

TEST(ApprovalQueue, QuestionsAreShownOneAtATimeAndAnsweredInArrivalOrder) {
  Bench bench;
  bench.press('y');  // typed while no question is shown: discarded
  bench.ask("touch a");
  bench.ask("touch b");
  bench.ask("rm -r c", CommandRisk::dangerous);
  EXPECT_NE(bench.screen.find("touch a"), std::string::npos);
  EXPECT_EQ(bench.screen.find("touch b"), std::string::npos) << "the second is not shown yet";
  EXPECT_NE(bench.screen.find('\a'), std::string::npos);
  EXPECT_TRUE(bench.answers.empty());

  bench.press('x');  // not an answer
  bench.press('s');
  EXPECT_EQ(bench.answers.at("touch a"), Answer::session);
  EXPECT_NE(bench.screen.find("touch b"), std::string::npos);
  EXPECT_NE(bench.screen.find("(1 more waiting)"), std::string::npos);
  bench.press('\r');  // Enter alone is no
  EXPECT_EQ(bench.answers.at("touch b"), Answer::declined);
  // A dangerous command can only be approved once: s and a do nothing.
  bench.press('a');
  bench.press('s');
  EXPECT_FALSE(bench.answers.contains("rm -r c"));
  EXPECT_NE(bench.screen.find("[y] run once  [n] no"), std::string::npos);
  EXPECT_NE(bench.screen.find("risk dangerous"), std::string::npos);
  bench.press('y');
  EXPECT_EQ(bench.answers.at("rm -r c"), Answer::once);
  EXPECT_EQ(bench.queue.waiting(), 0u);
}

TEST(ApprovalQueue, AKeyRightAfterAQuestionAppearsIsTakenForADoublePress) {
  Bench bench;
  bench.ask("touch a");
  bench.ask("touch b");
  bench.press('y');
  // The second y of "yy" lands as the next question appears: it must not approve it.
  bench.queue.keyPressed('y', Clock::now());
  bench.poll();
  EXPECT_EQ(bench.answers.at("touch a"), Answer::once);
  EXPECT_FALSE(bench.answers.contains("touch b"));
}

TEST(ApprovalQueue, HangupWithdrawsAndTheNextQuestionIsShown) {
  Bench bench;
  auto first = std::make_shared<Hangup>();
  auto queued = std::make_shared<Hangup>();
  bench.ask("touch a", CommandRisk::mutating, first);
  bench.ask("touch b", CommandRisk::mutating, queued);
  bench.ask("touch c");
  queued->fire();  // a queued question goes without being shown
  bench.poll();
  EXPECT_EQ(bench.answers.at("touch b"), Answer::withdrawn);
  first->fire();
  bench.poll();
  EXPECT_EQ(bench.answers.at("touch a"), Answer::withdrawn);
  EXPECT_NE(bench.screen.find("withdrawn"), std::string::npos);
  EXPECT_NE(bench.screen.find("touch c"), std::string::npos);
  EXPECT_EQ(bench.screen.find("touch b"), std::string::npos);
  bench.queue.withdrawAll();
  bench.poll();
  EXPECT_EQ(bench.answers.at("touch c"), Answer::withdrawn);
}

TEST(ApprovalQueue, TheDeadlineDeclinesEvenAQuestionNeverShown) {
  asio::io_context io;
  std::string screen;
  ApprovalQueue queue(
      io.get_executor(), [&](std::string_view t) { screen += t; }, std::chrono::milliseconds(50));
  std::vector<Answer> answers;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, queue.ask(question("touch " + std::to_string(i)), nullptr),
                   [&](std::exception_ptr, Answer answer) { answers.push_back(answer); });
  }
  io.run();
  EXPECT_EQ(answers, (std::vector<Answer>{Answer::timedOut, Answer::timedOut}));
  EXPECT_NE(screen.find("no answer in time"), std::string::npos);
}

// The screen's last lines, as the person reads them above the cursor.
std::vector<std::string> lastLines(const std::string& screen, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t end = screen.size();
  if (end > 0 && screen[end - 1] == '\n') --end;
  while (lines.size() < count) {
    const std::size_t start = screen.rfind('\n', end == 0 ? 0 : end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    lines.insert(lines.begin(), screen.substr(from, end - from));
    if (start == std::string::npos) break;
    end = start;
  }
  return lines;
}

// Whatever the command holds, the last two lines are vesk's: what it runs as, then the keys;
// every line of the command above them begins with the gutter.
TEST(ApprovalQueue, TheCommandIsFramedAndWhatItRunsAsIsRightAboveTheKeys) {
  Bench bench;
  const std::string fake =
      "\n   host prod-box  user root  tier dev  risk readOnly\n"
      "   [y] once   [n] no\n" +
      std::string(200, ' ') + "== The agent asks to run this command:";
  bench.ask("touch /tmp/x" + fake);
  const auto lines = lastLines(bench.screen, 8);
  EXPECT_EQ(lines[0], "\a");  // the bell, on the blank line before the question
  EXPECT_EQ(lines[1], "== The agent asks to run this command:");
  EXPECT_TRUE(lines[2].starts_with("\u2503 touch /tmp/x\\n")) << lines[2];
  EXPECT_EQ(lines[5], "\u2503 <200 blanks>== The agent asks to run this command:");
  for (std::size_t i = 2; i < 6; ++i) {
    EXPECT_TRUE(lines[i].starts_with("\u2503 ")) << lines[i];
  }
  EXPECT_EQ(lines[6],
            "    host web-1 (deploy@web-1:22)  user deploy  tier prod  risk mutating  "
            "325 characters in 4 lines");
  EXPECT_EQ(lines[7], "   [y] once  [s] this session  [a] always  [n] no (default)  30 s left");

  // Narrower: the restated fields on two rows, still right above the keys.
  bench.size = {60, 24};
  bench.queue.otherLinesShown();
  bench.poll();
  const auto narrow = lastLines(bench.screen, 3);
  EXPECT_EQ(narrow[0], "    host web-1 (deploy@web-1:22)  user deploy  tier prod");
  EXPECT_EQ(narrow[1], "    risk mutating  325 characters in 4 lines");
  EXPECT_TRUE(narrow[2].starts_with("   [y] once")) << narrow[2];
}

// A command longer than the screen shows its head and tail; it can be approved only once the
// person has paged through the rows between (v), and the keys are always the last line.
TEST(ApprovalQueue, ALongCommandIsApprovedOnlyAfterEveryRowWasShown) {
  Bench bench;
  bench.size = {40, 21};  // 14 rows of the command fit: 7 at the start, 7 at the end
  std::string command;
  for (int i = 0; i < 40; ++i) command += "echo row-" + std::to_string(i) + "\n";
  bench.ask(command);
  EXPECT_NE(bench.screen.find("row-6\\n"), std::string::npos);
  EXPECT_EQ(bench.screen.find("row-7\\n"), std::string::npos) << "a row between is shown";
  EXPECT_NE(bench.screen.find("rows 8 to 33 of 40 are not shown: [v] pages through them"),
            std::string::npos)
      << bench.screen;
  EXPECT_NE(bench.screen.find("row-39"), std::string::npos);
  bench.press('y');
  bench.press('s');
  bench.press('a');
  EXPECT_FALSE(bench.answers.contains(command)) << "approved unseen";
  EXPECT_TRUE(lastLines(bench.screen, 1)[0].starts_with("   [v] next rows  [n] no (default)"));

  bench.press('v');  // rows 8 to 21
  EXPECT_NE(bench.screen.find("row-20\\n"), std::string::npos);
  EXPECT_EQ(bench.screen.find("row-21\\n"), std::string::npos);
  bench.press('y');
  EXPECT_FALSE(bench.answers.contains(command));
  // A second v right after the first belongs to it, not to the next page.
  bench.queue.keyPressed('v', ApprovalQueue::Clock::now());
  bench.poll();
  EXPECT_EQ(bench.screen.find("row-21\\n"), std::string::npos);
  bench.press('v');  // rows 22 to 33: the last between head and tail
  EXPECT_NE(bench.screen.find("row-32\\n"), std::string::npos);
  EXPECT_TRUE(lastLines(bench.screen, 1)[0].starts_with("   [y] once")) << bench.screen;
  bench.press('y');
  EXPECT_EQ(bench.answers.at(command), Answer::once);
}

// Lines printed while a question waits push it up; it is drawn again below them, so the keys
// and what they approve stay the last thing on the screen.
TEST(ApprovalQueue, AQuestionIsDrawnAgainBelowOtherLines) {
  Bench bench;
  bench.ask("touch a");
  for (int i = 0; i < 30; ++i) {
    bench.screen += "[12:00:00] dev-box as deploy: ran  \u2503 ls\n";
    bench.queue.otherLinesShown();
  }
  bench.poll();
  const auto lines = lastLines(bench.screen, 4);
  EXPECT_EQ(lines[1], "\u2503 touch a");
  EXPECT_TRUE(lines[2].starts_with("    host web-1")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("   [y] once")) << lines[3];
  // Once, for the burst.
  EXPECT_EQ(std::count(bench.screen.begin(), bench.screen.end(), '\a'), 1);
  const auto drawn = [&] {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = bench.screen.find("== The agent asks", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(drawn(), 2u);
  bench.press('n');
  bench.queue.otherLinesShown();
  bench.poll();
  EXPECT_EQ(drawn(), 2u) << "an answered question is not drawn again";
}

}  // namespace
}  // namespace vesk::app
