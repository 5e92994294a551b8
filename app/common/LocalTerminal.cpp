// Borrowing the terminal, and giving it back from every way out.

#include "common/LocalTerminal.hpp"

#include "common/Files.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vesk::app {

namespace {

// Plain globals: the fatal-signal path may read nothing else.
std::atomic<bool> active{false};
// The saved values are written by begin() before active turns true and read by restore() only
// after it has found active true, so the -1 placeholders never reach the calls that give the
// terminal back.
int savedFd = -1;
int savedOutFd = -1;
// Stays negative when F_GETFL fails, and restore() then leaves the file status flags alone.
int savedFlags = -1;
bool savedSequences = false;
std::atomic<bool> alternateScreen{false};
struct termios saved{};

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previous[std::size(fatalSignals)];

// SA_RESETHAND has already swapped this handler for the default action, so restore() does not
// recognise sig as ours and skips it. The loop puts back the earlier action for sig itself, and
// raise() then hands the signal to it.
void onFatal(int sig) {
  LocalTerminal::restore();
  for (std::size_t i = 0; i < std::size(fatalSignals); ++i) {
    if (fatalSignals[i] == sig) ::sigaction(sig, &previous[i], nullptr);
  }
  ::raise(sig);
}

void restoreAtExit() { LocalTerminal::restore(); }

}  // namespace

std::optional<std::string> LocalTerminal::begin(int fd, int outFd, Mode mode) {
  if (::isatty(fd) == 0) return "standard input is not a terminal";
  struct termios modes{};
  if (::tcgetattr(fd, &modes) != 0) return "cannot read the terminal modes";
  saved = modes;
  savedFd = fd;
  savedOutFd = outFd;
  savedFlags = ::fcntl(fd, F_GETFL);
  savedSequences = mode == Mode::raw;
  alternateScreen = false;
  // A static local runs its initialiser once, so repeated begin() calls register a single exit
  // hook.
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
  if (mode == Mode::raw) {
    ::cfmakeraw(&modes);
  } else {
    // ISIG is left set, so Ctrl-C still raises a signal in this mode.
    modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  }
  // A read waits for one byte and returns without a timer.
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  // Set before the modes change, so a fatal signal arriving right after tcsetattr still finds
  // something to restore.
  active = true;
  if (::tcsetattr(fd, TCSADRAIN, &modes) != 0) {
    active = false;
    return "cannot put the terminal in raw mode";
  }
  if (savedSequences) (void)writeAll(outFd, enterSequence);
  return std::nullopt;
}

void LocalTerminal::restore() noexcept {
  // The exchange lets one caller through; the destructor, the exit hook and a signal may all come
  // here.
  if (!active.exchange(false)) return;
  if (savedSequences) {
    if (alternateScreen.exchange(false)) (void)writeAll(savedOutFd, leaveAlternateScreen);
    (void)writeAll(savedOutFd, leaveSequence);
  }
  ::tcsetattr(savedFd, TCSADRAIN, &saved);
  // An event loop made the shared descriptor non-blocking; the shell after us must not see it.
  if (savedFlags >= 0) ::fcntl(savedFd, F_SETFL, savedFlags);
  for (std::size_t i = 0; i < std::size(fatalSignals); ++i) {
    struct sigaction current{};
    ::sigaction(fatalSignals[i], nullptr, &current);
    // A handler that someone else installed after begin() is not ours to replace.
    if (current.sa_handler == onFatal) ::sigaction(fatalSignals[i], &previous[i], nullptr);
  }
}

void LocalTerminal::noteAlternateScreen(bool on) noexcept { alternateScreen = on; }

std::pair<int, int> LocalTerminal::size(int fd) {
  struct winsize ws{};
  // A terminal may answer with zero columns or rows, which counts as no answer.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return {ws.ws_col, ws.ws_row};
  }
  return {80, 24};
}

}  // namespace vesk::app
