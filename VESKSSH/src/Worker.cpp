// The transport's I/O thread: one loop polling libssh and an eventfd that wakes it for new
// jobs, running the jobs, handing shell output and SFTP replies on, and writing what waits.

#include "Worker.hpp"

#include <libssh/server.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vesk {

using namespace detail::libssh;

LibsshTransport::Worker::Worker(Options options) : options_(std::move(options)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

LibsshTransport::Worker::~Worker() {
  stop();
  // Closed only here: a cancellation may still wake a stopped worker.
  ::close(wakeFd_);
}

void LibsshTransport::Worker::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void LibsshTransport::Worker::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      job = nullptr;
    }
  }
  // A job refused after stop is dropped here, and its completion reports notConnected.
  wake();
}

void LibsshTransport::Worker::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
}

int LibsshTransport::Worker::onWake(socket_t fd, int, void*) {
  std::uint64_t value;
  [[maybe_unused]] const auto n = ::read(fd, &value, sizeof value);
  return 0;
}

void LibsshTransport::Worker::disconnect(Completion<VoidResult> done) {
  teardown("disconnected", true);
  done({});
}

void LibsshTransport::Worker::run() {
  event_ = ssh_event_new();
  ssh_event_add_fd(event_, wakeFd_, POLLIN, &Worker::onWake, this);
  for (;;) {
    int timeout = -1;
    if (session_ != nullptr) {
      // Often enough to notice silence within a quarter of the bounds, at most once a second.
      const auto bound = std::min(options_.keepaliveInterval, options_.deadPeerTimeout);
      timeout = int(std::clamp<std::int64_t>(bound.count() / 4, 50, 1000));
    }
    ssh_event_dopoll(event_, timeout);
    afterPoll();
    runJobs();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    pump();
  }
  teardown("the transport was closed", true);
  {
    std::lock_guard lock(mutex_);
    jobs_.clear();
  }
  ssh_event_remove_fd(event_, wakeFd_);
  ssh_event_free(event_);
}

void LibsshTransport::Worker::runJobs() {
  for (;;) {
    std::deque<Job> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    if (jobs.empty()) return;
    for (auto& job : jobs) {
      job();
      // Replies that arrived while a job polled (opening a channel) are handled in order.
      afterPoll();
    }
  }
}

void LibsshTransport::Worker::afterPoll() {
  flushShellOutput();
  if (shellClosed_ && shell_ != nullptr) closeShell(TransportError::noShell());
  while (sftpReady_) {
    auto packet = framer_.next();
    if (!packet) break;
    dispatch(std::move(*packet));
  }
  if (sftpReady_ && framer_.fault()) failSftp("the server sent a malformed SFTP reply");
  if (sftpReady_ && sftpClosed_) failSftp("the SFTP channel was closed");
  finishCommands();
  if (session_ != nullptr && sessionDead()) {
    teardown(std::string("connection lost: ") + ssh_get_error(session_), false);
  }
  std::erase_if(transfers_, [](const auto& t) { return t->finished(); });
}

bool LibsshTransport::Worker::writeChannel(ssh_channel channel, std::deque<Bytes>& queue,
                                           std::size_t& offset) {
  while (!queue.empty()) {
    const auto window = ssh_channel_window_size(channel);
    if (window == 0) return true;
    auto& front = queue.front();
    const auto n = std::min<std::size_t>(window, front.size() - offset);
    const int written = ssh_channel_write(channel, front.data() + offset, std::uint32_t(n));
    if (written < 0) return false;
    offset += std::size_t(written);
    if (offset == front.size()) {
      queue.pop_front();
      offset = 0;
    }
    if (std::size_t(written) < n) return true;
  }
  return true;
}

void LibsshTransport::Worker::pump() {
  if (session_ == nullptr) return;
  for (auto& t : std::vector(transfers_)) t->advance();
  if (sftp_ != nullptr && sftpReady_ && !writeChannel(sftp_, sftpOut_, sftpOutOffset_)) {
    failSftp(std::string("SFTP write failed: ") + ssh_get_error(session_));
  }
  writeShell();
  growSftpWindow();
  keepAlive();
  if (session_ != nullptr && sessionDead()) {
    teardown(std::string("connection lost: ") + ssh_get_error(session_), false);
  }
}

// A server that says nothing for keepaliveInterval is asked for a reply; one that has said
// nothing for deadPeerTimeout is behind a frozen path (or gone), which TCP alone would take
// many minutes to give up on.
void LibsshTransport::Worker::keepAlive() {
  if (session_ == nullptr || stream_ == nullptr) return;
  const auto now = Clock::now();
  // The loop turns for every packet of a transfer; a tenth of a second is fine enough here.
  if (now - lastCheck_ < std::chrono::milliseconds(100)) return;
  lastCheck_ = now;
  const auto heard = std::min(now, stream_->lastHeard());
  lastHeardNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(heard.time_since_epoch()).count();
  const auto silence = now - heard;
  if (silence >= options_.deadPeerTimeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silence).count();
    teardown("connection lost: no reply from the server for " + std::to_string(seconds) + " s",
             false);
    return;
  }
  if (silence < options_.keepaliveInterval || now - lastKeepalive_ < options_.keepaliveInterval) {
    return;
  }
  lastKeepalive_ = now;
  // keepalive@openssh.com with want-reply (OpenSSH's ServerAliveInterval): libssh collects a
  // reply on one call and sends the next request on another, so a second call sends when
  // the first only collected.
  ssh_send_keepalive(session_);
  ssh_send_keepalive(session_);
}

void LibsshTransport::Worker::teardown(const std::string& reason, bool graceful) {
  const bool dropped = !graceful && connected;
  connected = false;
  lastHeardNs = 0;
  failCommands(graceful ? TransportError::notConnected() : TransportError::sftp(reason));
  forgetShellOutput();
  closeShell(TransportError::notConnected());
  failSftp(reason);
  sftpLostReason_ = "not connected";
  if (session_ != nullptr) {
    if (inEvent_) ssh_event_remove_session(event_, session_);
    inEvent_ = false;
    if (graceful && !sessionDead()) {
      ssh_set_blocking(session_, 0);
      ssh_disconnect(session_);
    }
    ssh_free(session_);
    session_ = nullptr;
  }
  stream_.reset();
  if (dropped && dropSlot_ && dropExecutor_) {
    asio::post(dropExecutor_, [slot = dropSlot_, reason] {
      if (slot->handler) slot->handler(reason);
    });
  }
  dropSlot_.reset();
  dropExecutor_ = Executor();
}

}  // namespace vesk
