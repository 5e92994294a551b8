#include "common/LocalTerminal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vesk::app {

namespace {

// Plain globals: the fatal-signal path may read nothing else.
std::atomic<bool> active{false};
int savedFd = -1;
int savedOutFd = -1;
struct termios saved{};

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previous[std::size(fatalSignals)];

void onFatal(int sig) {
  LocalTerminal::restore();
  for (std::size_t i = 0; i < std::size(fatalSignals); ++i) {
    if (fatalSignals[i] == sig) ::sigaction(sig, &previous[i], nullptr);
  }
  ::raise(sig);
}

void restoreAtExit() { LocalTerminal::restore(); }

}  // namespace

bool LocalTerminal::writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

std::optional<std::string> LocalTerminal::begin(int fd, int outFd) {
  if (::isatty(fd) == 0) return "standard input is not a terminal";
  struct termios modes{};
  if (::tcgetattr(fd, &modes) != 0) return "cannot read the terminal modes";
  saved = modes;
  savedFd = fd;
  savedOutFd = outFd;
  static const bool once = [] {
    std::atexit(restoreAtExit);
    return true;
  }();
  (void)once;
  for (std::size_t i = 0; i < std::size(fatalSignals); ++i) {
    struct sigaction action{};
    action.sa_handler = onFatal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    ::sigaction(fatalSignals[i], &action, &previous[i]);
  }
  ::cfmakeraw(&modes);
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  active = true;
  if (::tcsetattr(fd, TCSADRAIN, &modes) != 0) {
    active = false;
    return "cannot put the terminal in raw mode";
  }
  writeAll(outFd, enterSequence);
  return std::nullopt;
}

void LocalTerminal::restore() noexcept {
  if (!active.exchange(false)) return;
  writeAll(savedOutFd, leaveSequence);
  ::tcsetattr(savedFd, TCSADRAIN, &saved);
  for (std::size_t i = 0; i < std::size(fatalSignals); ++i) {
    struct sigaction current{};
    ::sigaction(fatalSignals[i], nullptr, &current);
    if (current.sa_handler == onFatal) ::sigaction(fatalSignals[i], &previous[i], nullptr);
  }
}

std::pair<int, int> LocalTerminal::size(int fd) {
  struct winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return {ws.ws_col, ws.ws_row};
  }
  return {80, 24};
}

}  // namespace vesk::app
