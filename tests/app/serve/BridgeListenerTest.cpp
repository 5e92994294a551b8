/*
 * Drives a real BridgeListener on a Unix socket in a temporary folder and checks who is answered,
 * who is refused and for what reason, and how the limits on time and on numbers of connections
 * hold. The fixture runs the listener on a thread of its own, while the tests act as blocking
 * clients. A refused client just sees its connection close, so the reasons reach the test through
 * a hook that stores them under a mutex. A test calls listen() before it connects; TearDown then
 * stops the listener on its own thread and joins it.
 */
#include "serve/BridgeListener.hpp"
#include "support/Support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <grp.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vesk::app {
namespace {

using MCPBridge::Request;
using MCPBridge::Response;

// Calls checkRequestLine directly, with no socket and no listener.
TEST(BridgeListener, RequestLinesNeedOurTokenExactly) {
  struct Row {
    std::string_view line;
    std::string_view token;
    // Empty means the line has to be accepted.
    std::optional<Refusal> refusal;
  };
  // A token one character short ("ab") or long ("abcd") is as wrong as a different one, and an
  // empty token is refused even where the expected one is empty too. The right token does not help
  // a method that is not known.
  const Row rows[] = {
      {R"({"id":1,"method":"listHosts","token":"abc"})"
       "\n",
       "abc", std::nullopt},
      {R"({"id":1,"method":"listHosts"})", "abc", Refusal::noToken},
      {R"({"id":1,"method":"listHosts","token":null})", "abc", Refusal::noToken},
      {R"({"id":1,"method":"listHosts","token":"abd"})", "abc", Refusal::wrongToken},
      {R"({"id":1,"method":"listHosts","token":"ab"})", "abc", Refusal::wrongToken},
      {R"({"id":1,"method":"listHosts","token":"abcd"})", "abc", Refusal::wrongToken},
      {R"({"id":1,"method":"listHosts","token":""})", "", Refusal::wrongToken},
      {R"({"id":1,"method":"rm","token":"abc"})", "abc", Refusal::unreadable},
      {"not json\n", "abc", Refusal::unreadable},
  };
  for (const auto& row : rows) {
    const auto checked = checkRequestLine(row.line, row.token);
    if (row.refusal) {
      ASSERT_FALSE(checked) << row.line;
      EXPECT_EQ(checked.error(), *row.refusal) << row.line;
    } else {
      EXPECT_TRUE(checked) << row.line;
    }
  }
}

// A listener on its own thread; clients are plain blocking sockets in the test.
class Listening : public ::testing::Test {
 protected:
  // `answerAfter` is how long the hook holds each request before it answers, so that a test can
  // make requests overlap.
  void listen(uid_t allowed, ListenerLimits limits = {},
              std::chrono::milliseconds answerAfter = std::chrono::milliseconds(0)) {
    auto made = BridgeListener::listen(
        io.get_executor(), path, "tok", allowed,
        ListenerHooks{.answer = [this, answerAfter](
                                    Request request, Peer peer,
                                    std::shared_ptr<Hangup> hangup) -> asio::awaitable<Response> {
                        int now = ++inFlight;
                        int seen = maxInFlight.load();
                        // Keeps the highest count seen. A failed exchange loads the stored value
                        // into `seen`, so the loop ends once the stored peak is no lower than
                        // `now`: with 1 stored and `now` 2 it stores 2, and with 3 stored it
                        // leaves it alone.
                        while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
                        }
                        EXPECT_EQ(peer.uid, ::geteuid());
                        asio::steady_timer wait(io, answerAfter);
                        if (request.command == "wait for hangup") {
                          hangup->subscribe([&wait] { wait.cancel(); });
                          // 20 s is far longer than the 2 s the hang-up test polls for, so a
                          // hang-up has to be what ends this wait.
                          wait.expires_after(std::chrono::seconds(20));
                        }
                        std::error_code ignored;
                        // A cancelled wait would otherwise throw out of the co_await and skip the
                        // counting below.
                        co_await wait.async_wait(
                            asio::redirect_error(asio::use_awaitable, ignored));
                        if (hangup->happened()) hangups++;
                        --inFlight;
                        co_return Response{request.id, std::nullopt, MCPBridge::Outcome::ran, "ok"};
                      },
                      .refused =
                          [this](const Peer&, std::string_view why) {
                            // This hook runs on the listener's thread, while the test reads the
                            // list from its own.
                            std::lock_guard lock(mutex);
                            refusals.emplace_back(why);
                          }},
        limits);
    // A failed ASSERT leaves just this function: `listener` stays null and the thread is not
    // started, which TearDown allows for.
    ASSERT_TRUE(made) << made.error();
    listener = std::move(*made);
    // Spawned before the thread starts, since io.run() returns at once when the context has no
    // work.
    asio::co_spawn(io, listener->run(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    // Posted, so that stop() runs on the thread that runs the listener and not beside it. The join
    // then waits until the context has no work left.
    if (listener) asio::post(io, [this] { listener->stop(); });
    if (thread.joinable()) thread.join();
  }

  // Sends `line` and reads until the server closes.
  std::string exchange(std::string_view line, bool closeAfterSending = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct starts zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // "!" tells a failed connect from "", which is a connection closed without an answer.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "!";
    std::size_t sent = 0;
    while (sent < line.size()) {
      // The listener may close before the whole line is sent, as it does for a line over the size
      // limit. MSG_NOSIGNAL turns the SIGPIPE that would end the test process into an error that
      // ends the loop.
      const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    if (!closeAfterSending) {
      char buffer[4096];
      // A reset connection ends the loop just as a clean close does, so a refusal gives "" either
      // way.
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return answer;
  }

  // Returns a copy made under the lock, so the caller can compare it while the listener goes on.
  std::vector<std::string> refusalsSeen() {
    std::lock_guard lock(mutex);
    return refusals;
  }

  test::TempDir dir;
  // Built from `dir`, which therefore has to be declared above it.
  std::string path = (dir / "b.sock").string();
  asio::io_context io;
  // Declared after `io`, so it is destroyed first, while the context it was given still exists.
  std::unique_ptr<BridgeListener> listener;
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> refusals;
  std::atomic<int> inFlight{0}, maxInFlight{0}, hangups{0};
};

// Carries the token that listen() sets, "tok"; the id 7 has to come back in the answer.
const std::string kRun = R"({"id":7,"method":"run","host":"h","command":"ls","token":"tok"})"
                         "\n";

TEST_F(Listening, AnswersOurOwnUserAndRefusesOthersBeforeReading) {
  listen(::geteuid());
  EXPECT_EQ(exchange(kRun), R"({"id":7,"outcome":"ran","output":"ok"})"
                            "\n");
  EXPECT_EQ(exchange(R"({"id":7,"method":"run","token":"bad"})"
                     "\n"),
            "");
  // No newline ever comes in these 1,048,586 bytes, so the listener has to give up on the length
  // alone.
  EXPECT_EQ(exchange(std::string(1024 * 1024 + 10, 'x')), "");
  // Two entries for three exchanges: the answered request adds none.
  EXPECT_EQ(refusalsSeen(), (std::vector<std::string>{"a request with a wrong token",
                                                      "a request line over the size limit"}));
}

TEST_F(Listening, APeerOfAnotherUserIsRefused) {
  // The test keeps its own uid and has the listener expect the next one instead, which needs no
  // root. The token is right, so the uid is what refuses it.
  listen(::geteuid() + 1);
  EXPECT_EQ(exchange(kRun), "");
  EXPECT_EQ(refusalsSeen(), (std::vector<std::string>{"a process of another user"}));
}

// A real process of another user, on a socket it can reach (as if its folder were opened
// up by mistake): the uid check alone must keep it out.
TEST_F(Listening, AProcessOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  listen(::geteuid());
  // Search permission on the folder and write permission on the socket are what another user needs
  // to connect.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls: the parent has threads.
    constexpr uid_t nobody = 65534;
    // Groups first and the user last: once the uid is given up, the process may no longer change
    // the other two.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      ::_exit(3);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct supplies the terminating byte that this copy leaves out.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    (void)!::send(fd, kRun.data(), kRun.size(), MSG_NOSIGNAL);  // it may be closed already
    char byte;
    ::_exit(::read(fd, &byte, 1) > 0 ? 5 : 0);  // closed or reset, never answered
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Without a connection the uid check was not tried, so this is a skip and not a pass.
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "user nobody cannot reach " << dir.path();
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no setuid, 5: answered";
  EXPECT_EQ(refusalsSeen(), (std::vector<std::string>{"a process of another user"}));
  // Having refused one process, the listener still answers its own user.
  EXPECT_EQ(exchange(kRun), R"({"id":7,"outcome":"ran","output":"ok"})"
                            "\n");
}

TEST_F(Listening, AClientThatHangsUpIsNoticed) {
  listen(::geteuid());
  exchange(R"({"id":1,"method":"run","host":"h","command":"wait for hangup","token":"tok"})"
           "\n",
           /*closeAfterSending=*/true);
  // The hook counts on the other thread, so this polls for up to 200 times 10 ms, which is 2 s.
  for (int i = 0; i < 200 && hangups == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(hangups, 1);
}

TEST_F(Listening, ConnectionsOverTheCapWaitAndAreAllServed) {
  // Eight clients, two at a time, each held for 30 ms, take at least four rounds. The hold makes
  // the requests overlap, so a cap that did not work would show in `maxInFlight`.
  listen(::geteuid(), ListenerLimits{.maxConnections = 2}, std::chrono::milliseconds(30));
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::async(std::launch::async, [this] { return exchange(kRun); }));
  }
  for (auto& client : clients)
    EXPECT_EQ(client.get(), R"({"id":7,"outcome":"ran","output":"ok"})"
                            "\n");
  EXPECT_LE(maxInFlight, 2);
}

// Connections that send nothing cannot keep an agent out: the oldest silent one gives way
// to a newer connection, and none is held longer than the request time.
TEST_F(Listening, SilentConnectionsGiveWayToAnAgent) {
  // The request time of 30 s is well above the 5 s allowed below, so a timeout cannot be what lets
  // the agent in.
  listen(::geteuid(),
         ListenerLimits{
             .requestTime = std::chrono::seconds(30), .maxReading = 4, .maxConnections = 8});
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    silent.push_back(fd);
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(kRun), R"({"id":7,"outcome":"ran","output":"ok"})"
                            "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  for (const int fd : silent) ::close(fd);
  const auto refused = refusalsSeen();
  // Of 20 silent connections 4 may stay, so at least 16 have to give way; the agent's own
  // connection may push out one more.
  EXPECT_GE(
      std::count(refused.begin(), refused.end(), "no request line before newer connections came"),
      16);
}

// A connection that sends nothing is closed after the request time.
TEST_F(Listening, ASilentConnectionIsClosedAfterTheRequestTime) {
  listen(::geteuid(), ListenerLimits{.requestTime = std::chrono::milliseconds(200)});
  const auto started = std::chrono::steady_clock::now();
  // Sends nothing and reads until the listener closes, so this returns when the request time of
  // 200 ms is over.
  EXPECT_EQ(exchange(""), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(refusalsSeen(), (std::vector<std::string>{"no request line in time"}));
}

TEST_F(Listening, AnotherListenerOnALiveSocketIsRefusedAndAStaleOneReplaced) {
  listen(::geteuid());
  asio::io_context other;
  // `other` is never run: listen() itself has to find out that the socket is in use.
  const auto second = BridgeListener::listen(other.get_executor(), path, "tok", ::geteuid(), {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("already answering"), std::string::npos);

  // A socket file nobody answers at is left from a crash: taken over.
  const std::string stale = (dir / "stale.sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
  // bind() creates the socket file and close() does not remove it. With no listen() call in
  // between, nobody has ever answered there.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_TRUE(BridgeListener::listen(other.get_executor(), stale, "tok", ::geteuid(), {}));
}

}  // namespace
}  // namespace vesk::app
