// A session driven by the input: keystrokes, drops (also in the middle of a bring-up and
// while the reconnect loop sleeps), connect failures, starts, resizes, and a replay check
// that lets the keystrokes typed during a drop through or not. Property: every keystroke
// typed reaches the shell or the discard handler exactly once and in order, or is still
// buffered.
#include "../tests/support/SessionSupport.hpp"
#include <vesk/core/SessionManager.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using namespace vesk;

struct Driver {
  Driver(const std::uint8_t* bytes, std::size_t length) : data(bytes), size(length) {
    transport->yieldEachCall = (next() & 1) != 0;
    transport->before = [this](std::string_view) {
      if (drive && next() % 7 == 0) mock->simulateDrop();
    };
    if ((next() & 2) != 0) {
      manager.setReplayCheck([this] { return check(); });
      manager.setOnDiscard([this](const Bytes& keys) {
        catchUp();
        log.append(keys.begin(), keys.end());
      });
    }
  }

  // What reached the shell since the last look, the re-attach lines left out, into `log`.
  void catchUp() {
    const auto& sent = mock->sent();
    for (; seen < sent.size(); ++seen) {
      if (sent[seen] != 'R' && sent[seen] != '\n') log += static_cast<char>(sent[seen]);
    }
  }

  asio::awaitable<bool> check() {
    if (drive && next() % 3 == 0) co_await type();
    co_return (next() & 1) != 0;
  }

  std::uint8_t next() { return at < size ? data[at++] : 0; }

  asio::awaitable<void> type() {
    const char key = static_cast<char>('a' + typed.size() % 26);
    typed += key;
    Bytes keys(1, static_cast<std::uint8_t>(key));  // no braced list: GCC 12 rejects it here
    co_await manager.send(std::move(keys));
  }

  asio::awaitable<void> sleep(double) {
    if (drive && next() % 2 == 0) co_await type();
  }

  asio::awaitable<void> script() {
    while (at < size) {
      switch (next() % 6) {
        case 0:
          co_await type();
          break;
        case 1:
          mock->simulateDrop();
          break;
        case 2:
          co_await manager.handleDrop();
          break;
        case 3:
          mock->failNextConnect = TransportError::sftp("connect() failed");
          break;
        case 4: {
          [[maybe_unused]] const auto started = co_await manager.start();
          break;
        }
        case 5: {
          const auto cols = next();
          co_await manager.resize(cols, next());
          break;
        }
      }
    }
    drive = false;
    mock->failNextConnect.reset();
    const auto flushed = co_await manager.start();
    if (!flushed || manager.pendingKeystrokes() != 0) __builtin_trap();
  }

  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool drive = true;
  std::string typed;
  std::string log;  // delivered and discarded keystrokes, as it happened
  std::size_t seen = 0;
  std::shared_ptr<MockTransport> mock = std::make_shared<MockTransport>();
  std::shared_ptr<test::RecordingTransport> transport =
      std::make_shared<test::RecordingTransport>(mock);
  SessionManager manager{transport,
                         SSHConfig{},
                         ReconnectPolicy{1, 30, 3, 0},
                         "xterm",
                         80,
                         24,
                         "R",
                         [this](double seconds) { return sleep(seconds); },
                         {}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Driver driver(data, size);
  test::runAwait(driver.script());
  driver.catchUp();
  if (driver.log != driver.typed) __builtin_trap();
  return 0;
}
