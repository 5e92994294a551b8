#include "serve/ApprovalQueue.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vesk::app {
namespace {

using Clock = ApprovalQueue::Clock;

Question question(std::string command, CommandRisk risk = CommandRisk::mutating) {
  return Question{"web-1", "deploy@web-1:22", HostTier::prod, risk, std::move(command)};
}

// A queue on a local io_context with its screen kept, and the answers by command.
struct Bench {
  asio::io_context io;
  std::string screen;
  ApprovalQueue queue{io.get_executor(), [this](std::string_view t) { screen += t; },
                      std::chrono::seconds(30)};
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
  EXPECT_NE(bench.screen.find("[y] run once   [n] no"), std::string::npos);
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

}  // namespace
}  // namespace vesk::app
