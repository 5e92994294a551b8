// The session layer (SessionManager, TransferCoordinator, DragResolver) over the libssh
// transport and a real sshd, with a relay in between to break the connection.

#include "ssh/SSHTestSupport.hpp"
#include "support/TCPRelay.hpp"
#include <vesk/core/ConnectionState.hpp>
#include <vesk/core/DragResolver.hpp>
#include <vesk/core/FileTokenRegistry.hpp>
#include <vesk/core/SFTPPath.hpp>
#include <vesk/core/SessionManager.hpp>
#include <vesk/core/TmuxSession.hpp>
#include <vesk/core/TransferCoordinator.hpp>
#include <vesk/ssh/LibsshTransport.hpp>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::bytesOf;
using test::randomBytes;
using test::runUntil;
using test::serverConfig;
using test::textOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Short waits, so the back-off shows without slowing the test.
Sleep scaledSleep(std::vector<double>& sleeps, std::function<void(std::size_t)> onSleep) {
  // The returned lambda keeps a reference to `sleeps`, so the vector must outlive everything that
  // holds the Sleep. `onSleep` is held by copy and may be empty.
  return [&sleeps, onSleep](double seconds) -> asio::awaitable<void> {
    // The unscaled delay is recorded, so tests compare against the policy's own numbers. It is
    // pushed before the callback runs, which makes `sleeps.size()` a count from 1: the first wait
    // passes 1.
    sleeps.push_back(seconds);
    if (onSleep) onSleep(sleeps.size());
    // Multiplying by 100 rather than 1000 waits a tenth of the requested time: 0.5 seconds becomes
    // a 50 ms timer.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(int(seconds * 100)));
    co_await timer.async_wait(asio::use_awaitable);
  };
}

// A tmux session outlives the SSH connection that started it, so it has to be killed explicitly.
// Doing it in a destructor also covers the early return of a failed ASSERT.
struct TmuxCleanup {
  std::string name;
  ~TmuxCleanup() { test::runProcess({"tmux", "kill-session", "-t", name}); }
};

TEST(SSHSessionLayerTest, SessionSurvivesACutAndEveryKeystrokeArrivesOnceInOrder) {
  VESK_SHARED_SSHD(server);
  test::TempDir dir;
  asio::io_context io;
  test::TCPRelay relay(server->port());
  auto transport = std::make_shared<LibsshTransport>(test::quietOptions());
  // The process id keeps test processes running at the same time from attaching to each other's
  // tmux session.
  const std::string name = "vesk-test-" + std::to_string(::getpid());
  // Declared before the manager, so it is destroyed after it, and the kill comes once the manager
  // is gone.
  TmuxCleanup cleanup{name};
  std::vector<double> sleeps;
  // The first reconnect attempt meets a dead network, the second gets through.
  SessionManager manager(transport, serverConfig(*server, relay.port()),
                         ReconnectPolicy{.base = 0.5, .maxDelay = 4, .maxAttempts = 5, .jitter = 0},
                         "xterm-256color", 80, 24, TmuxSession::attachCommand(name),
                         scaledSleep(sleeps, [&](std::size_t n) { relay.refuse(n == 1); }), {});
  std::vector<ConnectionState> states;
  manager.setOnStateChange([&](const ConnectionState& s) { states.push_back(s); });

  ASSERT_TRUE(await(io, manager.start()));
  const auto keys = dir / "keys.txt";
  // Raw mode hands each byte to `cat` at once instead of holding it until a newline, and the keys
  // typed below contain no newline.
  await(io, manager.send(bytesOf("stty raw -echo; cat > " + keys.string() + "\n")));
  // The shell creates the file when it starts `cat`, after `stty` has finished, so its existence
  // shows that raw mode is on and keys can be sent.
  ASSERT_TRUE(runUntil(io, [&] { return fs::exists(keys); }));

  // Keys that identify their position: any loss, repeat or swap shows.
  std::string typed;
  // The coroutine uses the lambda's captures after it suspends, so the lambda is a named local
  // that outlives both awaits below. A temporary would leave them dangling.
  const auto type = [&](int from, int to, bool wait) -> asio::awaitable<void> {
    for (int i = from; i < to; ++i) {
      // The alphabet repeats every 36 keys, so neighbours always differ. Key 120 is at index 12,
      // which is 'm'.
      const std::string key(1, "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36]);
      typed += key;
      if (wait) {
        co_await manager.send(bytesOf(key));
      } else {
        // Spawned without waiting, so a send held up by the reconnect does not stop the typing.
        // Nothing collects its result; the contents of the file are the proof of delivery.
        asio::co_spawn(io, manager.send(bytesOf(key)), asio::detached);
        asio::steady_timer pause(io, 1ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
  };
  await(io, type(0, 120, true));
  // All 120 keys must have landed before the cut, so that whatever is lost or repeated later comes
  // from the reconnect. Size is enough here because the full text is compared at the end.
  ASSERT_TRUE(runUntil(io, [&] { return test::readFile(keys).size() == typed.size(); }));
  relay.cutAll();
  // Typed on while the session finds out and reconnects.
  await(io, type(120, 300, false));
  ASSERT_TRUE(runUntil(
      io, [&] { return test::readFile(keys) == typed; }, 15s))
      << test::readFile(keys) << "\n"
      << typed;
  EXPECT_EQ(manager.state(), ConnectionState::connected());
  EXPECT_THAT(states, ElementsAre(ConnectionState::connecting(), ConnectionState::connected(),
                                  ConnectionState::reconnecting(1),
                                  ConnectionState::reconnecting(2), ConnectionState::connected()));
  // With zero jitter the back-off is exact: base 0.5, then doubled to 1.0, still under the cap of
  // 4. The callback refuses connections during the first wait and accepts them again during the
  // second, hence two waits.
  EXPECT_THAT(sleeps, ElementsAre(0.5, 1.0));
  EXPECT_EQ(manager.pendingKeystrokes(), 0);
  await(io, transport->disconnect());
}

TEST(SSHSessionLayerTest, AChangedHostKeyStopsTheSession) {
  VESK_SHARED_SSHD(server);
  asio::io_context io;
  test::TCPRelay relay(server->port());
  auto transport = std::make_shared<LibsshTransport>(test::quietOptions());
  const auto config = serverConfig(*server, relay.port());
  std::vector<double> sleeps;
  SessionManager manager(transport, config,
                         ReconnectPolicy{.base = 0.1, .maxDelay = 1, .maxAttempts = 2, .jitter = 0},
                         "xterm", 80, 24, std::nullopt, scaledSleep(sleeps, {}), {});
  ASSERT_TRUE(await(io, manager.start()));
  // The server now shows a key other than the one on record.
  const auto other = test::readFile(server->userKey().string() + ".pub");
  test::writeFile(*config.knownHostsPath,
                  "[127.0.0.1]:" + std::to_string(relay.port()) + " " + other);
  relay.cutAll();
  // The state is read straight after this await, so the send has to return only once both allowed
  // attempts are used up.
  await(io, manager.send(bytesOf("x")));
  EXPECT_EQ(manager.state(),
            ConnectionState::disconnected(std::string(SessionManager::maxAttemptsReason)));
  // The disconnect reason above tells only that the attempts ran out. A fresh start brings out the
  // underlying error, which must also classify as fatal.
  const auto again = await(io, manager.start());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), TransportError::hostKeyMismatch());
  EXPECT_EQ(ReconnectFailureClass::classify(again.error()), ReconnectFailureClass::fatal);
}

TEST(SSHSessionLayerTest, TransferBatchesUnderEveryCollisionPolicy) {
  VESK_SHARED_SSHD(server);
  test::TempDir remote;
  test::TempDir local;
  asio::io_context io;
  auto transport = std::make_shared<LibsshTransport>(test::quietOptions());
  ASSERT_TRUE(await(io, transport->connect(serverConfig(*server))));
  TransferCoordinator coordinator(transport);
  const auto cwd = remote.path().string();
  // Only a.txt exists on the remote side, so the first batch holds one name that collides and one
  // that does not.
  test::writeFile(remote / "a.txt", "old");
  test::writeFile(local / "a.txt", "new");
  test::writeFile(local / "b.txt", "bee");

  using Collision = SFTPPath::Collision;
  using Result = TransferCoordinator::UploadResult;
  {
    auto r = await(io, coordinator.upload(std::vector<fs::path>{local / "a.txt", local / "b.txt"},
                                          cwd, Collision::skip));
    ASSERT_TRUE(r);
    // A skipped file still gets an entry, with no remote path, so results line up with the input
    // order.
    EXPECT_THAT(*r, ElementsAre(Result{"a.txt", std::nullopt}, Result{"b.txt", cwd + "/b.txt"}));
    EXPECT_EQ(test::readFile(remote / "a.txt"), "old");
  }
  {
    // Both entries reduce to the file name a.txt, which is already taken. The first becomes "a
    // (1).txt", and the second must see that one too and move on to "a (2).txt".
    std::vector<TransferCoordinator::LocalFile> batch{{"docs/a.txt", bytesOf("one")},
                                                      {"a.txt", bytesOf("two")}};
    auto r = await(io, coordinator.upload(batch, cwd, Collision::rename));
    ASSERT_TRUE(r);
    EXPECT_THAT(*r, ElementsAre(Result{"docs/a.txt", cwd + "/a (1).txt"},
                                Result{"a.txt", cwd + "/a (2).txt"}));
    EXPECT_EQ(test::readFile(remote / "a (1).txt"), "one");
    EXPECT_EQ(test::readFile(remote / "a (2).txt"), "two");
  }
  {
    std::vector<std::string> names;
    auto r = await(
        io, coordinator.upload(std::vector<fs::path>{local / "a.txt"}, cwd, Collision::overwrite,
                               [&](std::string_view n, double) { names.emplace_back(n); }));
    ASSERT_TRUE(r);
    EXPECT_THAT(*r, ElementsAre(Result{"a.txt", cwd + "/a.txt"}));
    // The skip and rename batches left the original in place, so this is the first change to its
    // contents.
    EXPECT_EQ(test::readFile(remote / "a.txt"), "new");
    EXPECT_FALSE(names.empty());
  }
  // Finished uploads must leave no partial side files behind.
  for (const auto& entry : fs::directory_iterator(remote.path())) {
    EXPECT_EQ(entry.path().string().find(SFTPPath::partSuffix), std::string::npos);
  }

  const auto data = randomBytes(5'000'000, 9);
  test::writeFile(remote / "big.bin", textOf(data));
  std::vector<double> fractions;
  const auto got =
      await(io, coordinator.download(cwd + "/big.bin", [&](double f) { fractions.push_back(f); }));
  ASSERT_TRUE(got);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(*got == data);
  EXPECT_GT(fractions.size(), 2u);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_EQ(await(io, coordinator.download(cwd + "/x")),
            std::unexpected(TransportError::sftp("no such file: " + cwd + "/x")));
  EXPECT_EQ(await(io, coordinator.download(cwd)),
            std::unexpected(TransportError::sftp("is a directory: " + cwd)));

  // Drags from a selection.
  DragResolver drag(transport, std::make_shared<FileTokenRegistry>());
  fs::create_directories(remote / "logs");
  struct Case {
    const char* selection;
    // A directory, a missing name and a name with a trailing space must not resolve. The last
    // shows that the selection is matched as it stands, without trimming.
    bool resolves;
  } cases[] = {{"b.txt", true}, {"logs", false}, {"missing", false}, {"b.txt ", false}};
  for (const auto& c : cases) {
    const auto source = await(io, drag.resolve(0, 0, std::string(c.selection), cwd));
    EXPECT_EQ(source.is<DragResolver::Source::Resolved>(), c.resolves) << c.selection;
    if (c.resolves) {
      EXPECT_EQ(std::get<DragResolver::Source::Resolved>(source.value).entry.path, cwd + "/b.txt");
    }
  }
  await(io, transport->disconnect());
  // The same selection resolved while connected, so the cancel comes from the lost connection
  // alone.
  EXPECT_EQ(await(io, drag.resolve(0, 0, std::string("b.txt"), cwd)),
            DragResolver::Source::cancel());
}

// The sanitizers make every byte many times slower; the cut and the resume are the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kBigUpload = 32u << 20;
#else
constexpr std::size_t kBigUpload = 256u << 20;
#endif

TEST(SSHSessionLayerTest, AnUploadCutHalfwayResumesToAnIdenticalFile) {
  VESK_SHARED_SSHD(server);
  test::TempDir remote;
  test::TempDir local;
  asio::io_context io;
  test::TCPRelay relay(server->port());
  auto transport = std::make_shared<LibsshTransport>(test::quietOptions());
  const auto config = serverConfig(*server, relay.port());
  ASSERT_TRUE(await(io, transport->connect(config)));
  TransferCoordinator coordinator(transport);
  const auto data = randomBytes(kBigUpload, 21);
  test::writeFile(local / "big.bin", textOf(data));
  const auto target = remote / "big.bin";
  // The partial data sits beside the target under the target's name plus the suffix, which lets
  // the test watch both paths.
  const auto side = target.string() + std::string(SFTPPath::partSuffix);

  bool cut = false;
  auto first =
      await(io, coordinator.upload(std::vector<fs::path>{local / "big.bin"}, remote.path().string(),
                                   SFTPPath::Collision::overwrite, [&](std::string_view, double f) {
                                     // The flag limits the cut to the first report at or past one
                                     // half, even if more reports follow.
                                     if (f >= 0.5 && !cut) {
                                       cut = true;
                                       relay.cutAll();
                                     }
                                   }));
  // Without this check, an upload that failed for another reason before halfway could pass as the
  // intended cut.
  ASSERT_TRUE(cut);
  ASSERT_FALSE(first);
  // The target name must not appear until the upload is complete; until then the bytes are only in
  // the side file.
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(fs::exists(side));
  // Progress may count only bytes that reached the server. With 256 MiB, a report of 0.5 means at
  // least 134,217,728 bytes on disk.
  EXPECT_GE(fs::file_size(side), kBigUpload / 2);
  // The transport needs the event loop to run before it notices the broken link, and the reconnect
  // below should start from a disconnected state.
  EXPECT_TRUE(runUntil(io, [&] { return !transport->isConnected(); }, 2s));

  ASSERT_TRUE(await(io, transport->connect(config)));
  std::vector<double> fractions;
  auto second =
      await(io, coordinator.upload(std::vector<fs::path>{local / "big.bin"}, remote.path().string(),
                                   SFTPPath::Collision::overwrite,
                                   [&](std::string_view, double f) { fractions.push_back(f); }));
  ASSERT_TRUE(second);
  EXPECT_TRUE(test::readFile(target) == textOf(data));
  EXPECT_FALSE(fs::exists(side));
  ASSERT_GE(fractions.size(), 2u);
  // A restart from zero would put the second report far below this. The bound sits a little under
  // the 0.5 of the cut to leave some margin.
  EXPECT_GE(fractions[1], 0.45) << "the second upload continued the first";
  EXPECT_EQ(fractions.back(), 1.0);
}

}  // namespace
}  // namespace vesk
