// The shell channel: one interactive shell (or one command) on a pseudo-terminal or without
// one, its output handed to the executor that opened it, its input written as the channel's
// window allows and ended on request, its exit status kept.

#include "Worker.hpp"

namespace vesk {

using namespace detail::libssh;

namespace {

// Clamps in 64 bits before narrowing to int, so a huge value cannot wrap: 0 becomes 1 and 20000
// becomes 10000.
int clampSize(std::int64_t v) { return int(std::clamp<std::int64_t>(v, 1, 10000)); }

}  // namespace

// Runs inside libssh's packet handling, so it only buffers; flushShellOutput later passes the
// bytes on.
int LibsshTransport::Worker::onShellData(ssh_session, ssh_channel, void* data, std::uint32_t len,
                                         int isStderr, void* self) {
  auto* w = static_cast<Worker*>(self);
  const auto* p = static_cast<const std::uint8_t*>(data);
  // With a pseudo-terminal the server sends everything as output; without one, standard
  // error comes as extended data.
  auto& into = isStderr != 0 ? w->shellErr_ : w->shellIn_;
  into.insert(into.end(), p, p + len);
  // Claims the whole block as consumed; libssh would keep any remainder in the channel's own
  // buffer.
  return int(len);
}

// Only raises a flag, because libssh is still using the channel while this callback runs and
// freeing it here would pull it from under the library.
void LibsshTransport::Worker::onShellClose(ssh_session, ssh_channel, void* self) {
  static_cast<Worker*>(self)->shellClosed_ = true;
}

void LibsshTransport::Worker::onShellExitStatus(ssh_session, ssh_channel, int status, void* self) {
  static_cast<Worker*>(self)->shellExitStatus = status;
}

// Posts each non-empty buffer as one block. The posted task owns the bytes and shares the slot,
// and it looks at the handler only when it runs, so a handler emptied in the meantime drops the
// output. Output goes before standard error, whatever order they arrived in.
void LibsshTransport::Worker::flushShellOutput() {
  const auto hand = [this](Bytes& bytes, const std::shared_ptr<OutputSlot>& slot) {
    if (bytes.empty()) return;
    if (outputExecutor_ && slot) {
      asio::post(outputExecutor_, [slot, b = std::move(bytes)] {
        if (slot->handler) slot->handler(b);
      });
    }
    // Drops bytes that have no receiver, and gives a moved-from buffer a known empty state.
    bytes.clear();
  };
  hand(shellIn_, outputSlot_);
  hand(shellErr_, errorSlot_);
}

void LibsshTransport::Worker::forgetShellOutput() {
  outputExecutor_ = Executor();
  outputSlot_.reset();
  errorSlot_.reset();
  shellIn_.clear();
  shellErr_.clear();
}

// Sends queued entries in order until the queue or the window is used up. With 100000 bytes queued
// and a window of 32768, at most 32768 are written, the offset records the progress, and the next
// call resumes there.
void LibsshTransport::Worker::writeShell() {
  while (shell_ != nullptr && !shellOut_.empty()) {
    auto& front = shellOut_.front();
    // The end-of-file mark waits its turn in the queue, so input queued before it is sent first.
    if (front.eof) {
      if (ssh_channel_send_eof(shell_) == SSH_ERROR) {
        closeShell(
            TransportError::sftp(std::string("shell write failed: ") + ssh_get_error(session_)));
        break;
      }
      front.done({});
      shellOut_.pop_front();
      continue;
    }
    const auto window = ssh_channel_window_size(shell_);
    if (window == 0) break;
    const auto n = std::min<std::size_t>(window, front.data.size() - front.offset);
    const int written =
        n == 0 ? 0 : ssh_channel_write(shell_, front.data.data() + front.offset, std::uint32_t(n));
    if (written < 0) {
      // The failed entry is still queued, so closeShell reports the error to it as well; front is
      // dangling afterwards.
      closeShell(
          TransportError::sftp(std::string("shell write failed: ") + ssh_get_error(session_)));
      break;
    }
    front.offset += std::size_t(written);
    if (front.offset < front.data.size()) break;
    // Completion means libssh took the last byte, not that the remote program has read it.
    front.done({});
    shellOut_.pop_front();
  }
}

// Fails every queued write with the given error, then frees the channel. Output already received
// and its slots stay, so it can still be flushed.
void LibsshTransport::Worker::closeShell(TransportError pendingError) {
  for (auto& w : shellOut_) w.done(std::unexpected(pendingError));
  shellOut_.clear();
  if (shell_ != nullptr) {
    // Detached first, so that freeing the channel cannot call back into this worker.
    ssh_remove_channel_callbacks(shell_, &shellCallbacks_);
    ssh_channel_free(shell_);
    shell_ = nullptr;
  }
  shellClosed_ = false;
}

void LibsshTransport::Worker::openShell(Completion<VoidResult> done, std::string term,
                                        std::int64_t cols, std::int64_t rows, Executor output,
                                        std::shared_ptr<OutputSlot> slot, ShellStart start,
                                        std::shared_ptr<OutputSlot> errorSlot) {
  if (session_ == nullptr) {
    done(std::unexpected(TransportError::notConnected()));
    return;
  }
  closeShell(TransportError::noShell());
  shellExitStatus = -1;
  // In non-blocking mode these requests could return SSH_AGAIN, which the checks below would take
  // for failure.
  ssh_set_blocking(session_, 1);
  ssh_channel channel = ssh_channel_new(session_);
  bool ok = channel != nullptr && ssh_channel_open_session(channel) == SSH_OK;
  if (ok) {
    shellCallbacks_ = {};
    shellCallbacks_.userdata = this;
    shellCallbacks_.channel_data_function = &Worker::onShellData;
    shellCallbacks_.channel_close_function = &Worker::onShellClose;
    shellCallbacks_.channel_exit_status_function = &Worker::onShellExitStatus;
    ssh_callbacks_init(&shellCallbacks_);
    // Installed before the shell or command starts, so its earliest output is caught too.
    ssh_set_channel_callbacks(channel, &shellCallbacks_);
    if (start.pty) {
      ok = ssh_channel_request_pty_size(channel, term.c_str(), clampSize(cols), clampSize(rows)) ==
           SSH_OK;
    }
    if (ok) {
      ok = start.command ? ssh_channel_request_exec(channel, start.command->c_str()) == SSH_OK
                         : ssh_channel_request_shell(channel) == SSH_OK;
    }
  }
  ssh_set_blocking(session_, 0);
  if (!ok) {
    // Copied now, since the error text belongs to the session, which teardown may end.
    const std::string message =
        std::string(start.command ? "cannot run the command: " : "cannot open a shell: ") +
        ssh_get_error(session_);
    if (channel != nullptr) ssh_channel_free(channel);
    if (sessionDead()) teardown(message, false);
    done(std::unexpected(TransportError::sftp(message)));
    return;
  }
  shell_ = channel;
  shellClosed_ = false;
  outputExecutor_ = std::move(output);
  outputSlot_ = std::move(slot);
  errorSlot_ = std::move(errorSlot);
  done({});
}

void LibsshTransport::Worker::send(Completion<VoidResult> done, Bytes data) {
  if (session_ == nullptr) {
    done(std::unexpected(TransportError::notConnected()));
  } else if (shell_ == nullptr) {
    done(std::unexpected(TransportError::noShell()));
  } else if (data.empty()) {
    // Completes at once, even while earlier writes are still queued.
    done({});
  } else {
    shellOut_.push_back(ShellWrite{std::move(data), 0, std::move(done)});
  }
}

void LibsshTransport::Worker::closeShellInput(Completion<VoidResult> done) {
  if (session_ == nullptr) {
    done(std::unexpected(TransportError::notConnected()));
  } else if (shell_ == nullptr) {
    done(std::unexpected(TransportError::noShell()));
  } else {
    shellOut_.push_back(ShellWrite{{}, 0, std::move(done), true});
  }
}

void LibsshTransport::Worker::resize(Completion<VoidResult> done, std::int64_t cols,
                                     std::int64_t rows) {
  if (session_ == nullptr) {
    done(std::unexpected(TransportError::notConnected()));
    return;
  }
  if (shell_ == nullptr) {
    done(std::unexpected(TransportError::noShell()));
    return;
  }
  // Sent directly rather than queued, so it can overtake input still waiting for the window.
  if (ssh_channel_change_pty_size(shell_, clampSize(cols), clampSize(rows)) == SSH_ERROR) {
    done(std::unexpected(
        TransportError::sftp(std::string("resize failed: ") + ssh_get_error(session_))));
    return;
  }
  done({});
}

}  // namespace vesk
