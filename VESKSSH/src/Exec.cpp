// Commands run on the server in channels of their own, without a terminal: their standard
// output gathered (bounded), their exit status awaited.

#include "Worker.hpp"

namespace vesk {

using namespace detail::libssh;

// Ties a running command's channel to its callbacks, the output gathered so far and the completion
// to call. It stays at one heap address, because the callbacks structure and its userdata point
// into it.
struct detail::libssh::CommandChannel {
  using Done = Completion<std::expected<LibsshTransport::CommandResult, TransportError>>;

  CommandChannel(ssh_channel c, Done d) : channel(c), done(std::move(d)) {}
  // The callbacks come off before the channel is freed, since they point into this object.
  ~CommandChannel() {
    ssh_remove_channel_callbacks(channel, &callbacks);
    ssh_channel_free(channel);
  }

  // Keeps at most the room left and discards the rest, along with standard error. With room for 10
  // bytes and 25 arriving, 10 are appended and 25 reported: libssh keeps unreported bytes buffered
  // and would offer them again.
  static int onData(ssh_session, ssh_channel, void* data, std::uint32_t len, int isStderr,
                    void* self) {
    auto* c = static_cast<CommandChannel*>(self);
    if (isStderr == 0) {
      const auto room = LibsshTransport::maxCommandOutput - c->result.output.size();
      c->result.output.append(static_cast<const char*>(data), std::min<std::size_t>(room, len));
    }
    return int(len);
  }
  static void onExitStatus(ssh_session, ssh_channel, int status, void* self) {
    static_cast<CommandChannel*>(self)->result.exitStatus = status;
  }
  // Only raises a flag: freeing the channel here would destroy it while libssh is still calling
  // into it. finishCommands does that later.
  static void onEnd(ssh_session, ssh_channel, void* self) {
    static_cast<CommandChannel*>(self)->ended = true;
  }

  ssh_channel channel;
  ssh_channel_callbacks_struct callbacks{};
  Done done;
  LibsshTransport::CommandResult result;
  bool ended = false;
};

void LibsshTransport::Worker::runCommand(
    Completion<std::expected<CommandResult, TransportError>> done, std::string command) {
  if (session_ == nullptr) {
    done(std::unexpected(TransportError::notConnected()));
    return;
  }
  // Blocking mode makes the open, exec and end-of-input requests wait for their answers instead of
  // returning SSH_AGAIN. No return may come between here and the switch back below.
  ssh_set_blocking(session_, 1);
  ssh_channel channel = ssh_channel_new(session_);
  bool ok = channel != nullptr && ssh_channel_open_session(channel) == SSH_OK;
  std::shared_ptr<CommandChannel> run;
  if (ok) {
    // From here `run` owns both the channel and `done`, so a later failure must be reported
    // through run->done.
    run = std::make_shared<CommandChannel>(channel, std::move(done));
    auto& cb = run->callbacks;
    cb.userdata = run.get();
    cb.channel_data_function = &CommandChannel::onData;
    cb.channel_exit_status_function = &CommandChannel::onExitStatus;
    cb.channel_close_function = &CommandChannel::onEnd;
    ssh_callbacks_init(&cb);
    // Set before the exec request, so that output or an exit status arriving early is not missed.
    ssh_set_channel_callbacks(channel, &cb);
    ok = ssh_channel_request_exec(channel, command.c_str()) == SSH_OK;
    // Nothing to send: the command sees the end of its input at once.
    ok = ok && ssh_channel_send_eof(channel) == SSH_OK;
  }
  ssh_set_blocking(session_, 0);
  if (!ok) {
    const std::string message = std::string("cannot run a command: ") + ssh_get_error(session_);
    if (run) {
      run->done(std::unexpected(TransportError::sftp(message)));
    } else {
      if (channel != nullptr) ssh_channel_free(channel);
      done(std::unexpected(TransportError::sftp(message)));
    }
    if (sessionDead()) teardown(message, false);
    return;
  }
  commands_.push_back(std::move(run));
}

void LibsshTransport::Worker::finishCommands() {
  std::erase_if(commands_, [](const std::shared_ptr<CommandChannel>& c) {
    if (!c->ended) return false;
    c->done(std::move(c->result));
    return true;
  });
}

// The list is emptied before any completion runs, and the channels are freed when the local copy
// goes.
void LibsshTransport::Worker::failCommands(const TransportError& error) {
  auto commands = std::move(commands_);
  commands_.clear();
  for (auto& c : commands) c->done(std::unexpected(error));
}

}  // namespace vesk
