#include "serve/HostSlots.hpp"
#include "support/Support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::app {
namespace {

// Commands asking for places on one io_context; no ssh: no shared connection ever answers.
struct Admissions {
  test::TempDir dir;
  asio::io_context io;
  HostSlots slots{dir.path()};
  std::vector<std::string> admitted;  // in the order places were given
  std::map<std::string, std::optional<HostSlots::Place>> places;

  void ask(const std::string& name, const std::string& key) {
    asio::co_spawn(io, slots.enter(key),
                   [this, name](std::exception_ptr, std::optional<HostSlots::Place> place) {
                     if (place) admitted.push_back(name);
                     places[name] = place;
                   });
    poll();
  }
  void poll() {
    io.restart();
    io.poll();
  }
};

TEST(HostSlots, OneOpensTheConnectionWhileTheOthersWaitInArrivalOrder) {
  Admissions a;
  a.ask("first", "web");
  a.ask("second", "web");
  a.ask("other host", "db");
  ASSERT_EQ(a.admitted, (std::vector<std::string>{"first", "other host"}));
  const auto& first = *a.places.at("first");
  EXPECT_NE(first.opening, 0u) << "the first command to a host opens its connection";
  EXPECT_NE(a.places.at("other host")->socket, first.socket) << "a connection per host";

  // The opening failed (the host is down): the rest run side by side, each on its own.
  for (int i = 0; i < 12; ++i) a.ask("w" + std::to_string(i), "web");
  a.slots.opened("web", first.opening, false);
  a.poll();
  // 8 places per host: "first" and seven of the waiting, oldest first.
  ASSERT_EQ(a.admitted.size(), 2u + 7u);
  EXPECT_EQ(a.admitted[2], "second");
  EXPECT_EQ(a.admitted[8], "w5");
  EXPECT_EQ(a.places.at("second")->opening, 0u);
  EXPECT_EQ(a.places.at("second")->socket, first.socket);

  a.slots.leave("web");
  a.poll();
  EXPECT_EQ(a.admitted.back(), "w6");

  // Stopping wakes every waiter with nothing, and later ones get nothing at once.
  a.slots.stop();
  a.poll();
  EXPECT_FALSE(a.places.at("w11").has_value());
  a.ask("late", "db");
  ASSERT_TRUE(a.places.contains("late"));
  EXPECT_FALSE(a.places.at("late").has_value());
  EXPECT_TRUE(a.slots.stopped());
  EXPECT_TRUE(a.slots.liveSockets().empty());
}

}  // namespace
}  // namespace vesk::app
