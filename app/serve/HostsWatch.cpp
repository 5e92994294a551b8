// Watching the hosts file while vesk serve runs.

#include "serve/HostsWatch.hpp"

#include "hosts/HostLookup.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <thread>

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly when optimising with
// the sanitizers and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vesk::app {

namespace {

// How often the hosts file is looked at for changes.
constexpr std::chrono::seconds kPoll{1};

}  // namespace

// Size and mtime alone could match after an edit that restores them; ctime still moves, and a file
// renamed into place has another inode.
bool FileStamp::operator==(const FileStamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

FileStamp stampOf(const std::filesystem::path& path) {
  struct stat info{};
  // A file that cannot be examined gets the default stamp with size -1, so its disappearance and
  // its return each count as one change.
  if (::stat(path.c_str(), &info) != 0) return {};
  return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

// Gives local time without brackets, such as 12:34:56; the callers add those.
std::string clockText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
  return buffer;
}

HostsWatch::HostsWatch(asio::io_context& io, std::filesystem::path file,
                       std::optional<std::filesystem::path> sshConfig, std::string sshProgram,
                       std::vector<SavedHost> loaded, std::function<void(std::string_view)> say)
    : io_(io),
      file_(std::move(file)),
      sshConfig_(std::move(sshConfig)),
      sshProgram_(std::move(sshProgram)),
      say_(std::move(say)),
      stamp_(stampOf(file_)),
      poll_(io) {
  auto set = std::make_shared<HostSet>();
  set->shown = savedHosts(loaded);
  set->resolved = allSpelledOut(loaded);
  // Moved last, because both calls above still read `loaded`.
  set->hosts = std::move(loaded);
  hosts_ = std::move(set);
}

// Call it on the thread that runs io_: stopped_ is a plain bool and the timers are not
// thread-safe. The flag is set before the wake-ups, so resumed coroutines see it.
void HostsWatch::stop() {
  stopped_ = true;
  *stopResolving_ = true;
  poll_.cancel();
  wakeWaiting();
}

asio::awaitable<std::shared_ptr<const HostSet>> HostsWatch::resolved(
    std::chrono::milliseconds limit) {
  // Once stopped, no resolved set will come, so waiting out the limit would be useless.
  if (hosts_->resolved || stopped_) co_return hosts_;
  // Expires at the limit; cancelled when a resolved set comes.
  auto wake = std::make_shared<asio::steady_timer>(io_, limit);
  waiting_.push_back(wake);
  std::error_code ignored;
  co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::erase(waiting_, wake);
  // Read again after the wait, since run() may have put a new set in place meanwhile.
  co_return hosts_;
}

void HostsWatch::wakeWaiting() {
  // cancel() only queues the completions, so no waiter erases itself from the list during this
  // loop.
  for (const auto& wake : waiting_) wake->cancel();
}

asio::awaitable<std::shared_ptr<HostSet>> HostsWatch::resolve(std::vector<SavedHost> hosts) {
  auto next = std::make_shared<HostSet>();
  next->hosts = std::move(hosts);
  // ssh -G may take seconds for a host: asked off the thread that serves the agents.
  asio::steady_timer done(io_, asio::steady_timer::time_point::max());
  std::thread asking([this, next, &done, stop = stopResolving_] {
    next->shown = bridgeHosts(next->hosts, sshConfig_, sshProgram_, stop.get());
    // Cancelled through io_ because a timer must not be used from two threads at once, and a
    // cancel made before the wait began would be lost.
    asio::post(io_, [&done] { done.cancel(); });
  });
  std::error_code ignored;
  co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // The thread uses `done` by reference and must be joined before this frame ends.
  asking.join();
  // Set even when stop() cut the questions short, so run() checks stopped_ before it publishes the
  // set.
  next->resolved = true;
  co_return next;
}

asio::awaitable<void> HostsWatch::run() {
  if (!hosts_->resolved) {
    // Passes a copy, as requests may hold the published set.
    auto first = co_await resolve(hosts_->hosts);
    if (stopped_) co_return;
    hosts_ = std::move(first);
    wakeWaiting();
  }
  while (!stopped_) {
    poll_.expires_after(kPoll);
    std::error_code error;
    co_await poll_.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (stopped_) co_return;
    const FileStamp now = stampOf(file_);
    if (now == stamp_) continue;
    // Recorded before loading, so a broken file is reported once rather than every second, and an
    // edit made during the load or the ssh -G questions differs from it and starts another round.
    stamp_ = now;
    auto loaded = loadHostsFile(file_);
    if (!loaded) {
      say_("[" + clockText() + "] " + loaded.error() + "\n    keeping the " +
           std::to_string(hosts_->hosts.size()) + " hosts loaded before\n");
      continue;
    }
    auto next = co_await resolve(std::move(*loaded));
    if (stopped_) co_return;
    // Swapped only when fully resolved; until then current() and resolved() keep returning the old
    // set.
    hosts_ = std::move(next);
    wakeWaiting();
    say_("[" + clockText() + "] reloaded " + file_.string() + ": " +
         std::to_string(hosts_->hosts.size()) + " hosts\n");
  }
}

}  // namespace vesk::app
