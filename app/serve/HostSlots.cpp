// Places among a host's commands, and who opens its shared connection.

#include "serve/HostSlots.hpp"

#include "common/Random.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly when optimising with
// the sanitizers and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vesk::app {

namespace {

// Rations the commands of each host key. enter() takes a place or queues a waiter, leave() gives
// the place back, and opened() ends the wait for the command that opens the connection; the last
// two hand free places to the queue through grant(). The slots are shared under one mutex, while a
// queued coroutine sleeps on its own timer until that is cancelled. A place from enter() needs one
// leave(), and one with a non-zero opening also needs opened(), or the queue behind it stays
// blocked.
std::string hex(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return out;
}

// Names only need to differ from other runners' names; without a random source, this
// process's own numbers do.
std::string namePrefix() {
  if (auto random = randomHex(8)) return *random;
  const auto fallback =
      static_cast<std::uint64_t>(::getpid()) ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return hex(fallback);
}

}  // namespace

bool masterAnswers(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& native = socket.native();
  // The path must fit together with its terminating zero: where sun_path has 108 bytes, 107
  // characters pass and 108 are refused.
  if (native.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return false;
  }
  std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // A full backlog gives EAGAIN on a non-blocking Unix socket, which still proves a listener.
  // errno is read before close() can overwrite it.
  const bool alive = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return alive;
}

// The timer never expires by itself, so a wake-up is always a cancel; `granted` then tells a place
// given from a stop.
struct HostSlots::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
  bool granted = false;
  std::uint64_t opening = 0;
};

HostSlots::HostSlots(std::filesystem::path controlDir)
    : controlDir_(std::move(controlDir)), namePrefix_(namePrefix()) {}

// Needs mutex_ held and canStart() true. A non-zero result makes canStart() false until opened():
// with three waiting and no connection, the first becomes the opener and the other two stay
// queued.
std::uint64_t HostSlots::admit(Slot& slot) {
  ++slot.running;
  if (masterAnswers(slot.socket)) {
    // An answering connection clears the failure mark, so if it is lost later, one command again
    // opens it for the rest.
    slot.unshared = false;
    return 0;
  }
  if (slot.unshared) return 0;
  slot.opening = nextOpening_++;
  return slot.opening;
}

bool HostSlots::canStart(const Slot& slot) const {
  return slot.running < kCommandsPerHost && slot.opening == 0;
}

void HostSlots::grant(Slot& slot) {
  while (!slot.waiting.empty() && canStart(slot)) {
    auto waiter = std::move(slot.waiting.front());
    slot.waiting.pop_front();
    waiter->granted = true;
    waiter->opening = admit(slot);
    // Posted so that the timer is cancelled on its own executor, whichever thread gave the place;
    // the captured pointer keeps the waiter alive until then.
    asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
  }
}

asio::awaitable<std::optional<HostSlots::Place>> HostSlots::enter(const std::string& key) {
  auto executor = co_await asio::this_coro::executor;
  Place place;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) co_return std::nullopt;
    auto [found, added] = slots_.try_emplace(key);
    Slot& slot = found->second;
    if (added) slot.socket = controlDir_ / (namePrefix_ + "-" + hex(nextName_++));
    place.socket = slot.socket;
    // A newcomer queues behind earlier waiters even if a place is free, which keeps arrival order.
    if (slot.waiting.empty() && canStart(slot)) {
      place.opening = admit(slot);
      co_return place;
    }
    waiter = std::make_shared<Waiter>(executor);
    slot.waiting.push_back(waiter);
  }
  std::error_code ignored;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard lock(mutex_);
  // Not granted: stop() emptied the queue.
  if (!waiter->granted) co_return std::nullopt;
  place.opening = waiter->opening;
  co_return place;
}

void HostSlots::leave(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = slots_.find(key);
  if (found == slots_.end()) return;
  Slot& slot = found->second;
  --slot.running;
  grant(slot);
  // The slot outlives its last command while its connection answers, so the next enter() finds the
  // same socket path and liveSockets() still lists it. A pending opening keeps it too, for the
  // opened() still to come.
  if (slot.running == 0 && slot.waiting.empty() && slot.opening == 0 &&
      !masterAnswers(slot.socket)) {
    slots_.erase(found);
  }
}

void HostSlots::opened(const std::string& key, std::uint64_t opening, bool shared) {
  std::lock_guard lock(mutex_);
  const auto found = slots_.find(key);
  // A late report is ignored: if opening 1 is over and 2 is under way, opened() with 1 must not
  // release the queue.
  if (found == slots_.end() || found->second.opening != opening) return;
  found->second.opening = 0;
  if (!shared) found->second.unshared = true;
  grant(found->second);
}

void HostSlots::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& [key, slot] : slots_) {
    for (auto& waiter : slot.waiting) {
      asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    }
    // Dropped waiters keep `granted` false, so their enter() returns nothing; running commands
    // keep their places.
    slot.waiting.clear();
  }
}

bool HostSlots::stopped() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::vector<std::filesystem::path> HostSlots::liveSockets() const {
  std::vector<std::filesystem::path> sockets;
  std::lock_guard lock(mutex_);
  for (const auto& [key, slot] : slots_) {
    if (masterAnswers(slot.socket)) sockets.push_back(slot.socket);
  }
  return sockets;
}

}  // namespace vesk::app
