#include "support/SocketServer.hpp"
#include "support/Support.hpp"
#include <vesk/core/UnixSocketLine.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vesk {
namespace {

using test::SocketServer;
using namespace std::chrono_literals;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class UnixSocketLine : public ::testing::Test {
 protected:
  std::string socket() const { return (dir / "s.sock").string(); }
  test::TempDir dir;
};

TEST_F(UnixSocketLine, AnswersArriveWholeWhateverTheirCut) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  const Row rows[] = {
      {"one line, connection kept open", {"{\"id\":1}\n"}, "{\"id\":1}\n"},
      {"several pieces", {"{\"id\"", ":1,", "\"x\":2}\n"}, "{\"id\":1,\"x\":2}\n"},
      {"bytes after the line feed in the same piece", {"ab\ncd"}, "ab\ncd"},
      {"later pieces are not read", {"ab", "c\n", "never"}, "abc\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string received;
    SocketServer server(socket(), [&](int fd) {
      received = SocketServer::readLine(fd);
      for (const auto& piece : row.pieces) {
        SocketServer::writeAll(fd, piece);
        std::this_thread::sleep_for(20ms);
      }
      // Keep the connection open until the client has gone, so a client that waits for
      // the close rather than the line feed would hang here (and fail by the bound).
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
    });
    const auto answer = UnixSocketClient::roundTrip(server.path(), bytes("ping\n"), 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(text(*answer), row.expected);
    EXPECT_EQ(received, "ping\n");
  }
}

TEST_F(UnixSocketLine, ServerClosingWithoutAnswerGivesEmptyResult) {
  SocketServer server(socket(), [](int fd) { SocketServer::readLine(fd); });
  const auto answer = UnixSocketClient::roundTrip(server.path(), bytes("x\n"));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->empty());
}

TEST_F(UnixSocketLine, EmptyRequestSendsNothingAndStillReads) {
  SocketServer server(socket(), [](int fd) { SocketServer::writeAll(fd, "hello\n"); });
  const auto answer = UnixSocketClient::roundTrip(server.path(), {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(text(*answer), "hello\n");
}

TEST_F(UnixSocketLine, BoundEndsASilentServerLikeAnEarlyClose) {
  SocketServer server(socket(), [](int fd) {
    SocketServer::writeAll(fd, "partial");
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
  });
  const auto answer = UnixSocketClient::roundTrip(server.path(), bytes("x\n"), 200ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(text(*answer), "partial");
}

TEST_F(UnixSocketLine, UnreachablePathsFailToConnectAndSendNothing) {
  EXPECT_EQ(UnixSocketClient::roundTrip(socket(), bytes("x\n")).error(),
            UnixSocketClient::SocketError::cantConnect);
  // A path that does not fit the address is refused rather than cut, even when the cut
  // prefix names a live socket that would otherwise receive the request.
  const std::size_t limit = sizeof(sockaddr_un::sun_path) - 1;
  std::string prefix = (dir / "").string();
  prefix += std::string(limit - prefix.size(), 'p');
  SocketServer server(prefix, [](int fd) {
    SocketServer::readLine(fd);  // answering before the request is read races the client's write
    SocketServer::writeAll(fd, "stolen\n");
  });
  ASSERT_EQ(UnixSocketClient::roundTrip(prefix, bytes("x\n")).value(), bytes("stolen\n"));
  EXPECT_EQ(UnixSocketClient::roundTrip(prefix + "-longer", bytes("token\n")).error(),
            UnixSocketClient::SocketError::cantConnect);
  EXPECT_EQ(server.connections(), 1);
  for (std::string_view bad : {std::string_view(""), std::string_view("\0abc", 4)}) {
    EXPECT_EQ(UnixSocketClient::roundTrip(bad, bytes("x\n")).error(),
              UnixSocketClient::SocketError::cantConnect);
  }
}

TEST_F(UnixSocketLine, WritingToAClosedServerFailsWithoutSignal) {
  // Default SIGPIPE disposition: a broken pipe would kill this test process.
  std::signal(SIGPIPE, SIG_DFL);
  SocketServer server(socket(), [](int fd) { ::shutdown(fd, SHUT_RDWR); });
  const Bytes big(8 << 20, 'x');
  EXPECT_EQ(UnixSocketClient::roundTrip(server.path(), big).error(),
            UnixSocketClient::SocketError::writeFailed);
}

}  // namespace
}  // namespace vesk
