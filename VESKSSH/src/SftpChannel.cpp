// The SFTP channel: opened on first use beside the shell, requests written as its window
// allows and replies handed to whoever waits for them by request id; stat and list.

#include "Worker.hpp"
#include <vesk/core/SFTPPath.hpp>

#include <sys/stat.h>

namespace vesk {

using namespace detail::libssh;

// Runs the SFTP side of the session over one channel. ensureSftp opens it when a request first
// needs it and exchanges versions; libssh's callbacks put incoming bytes into framer_, and
// dispatch hands a reply to the handler waiting in pending_ under its id. stat, simpleRequest and
// Lister take an id, build or complete a packet and leave such a handler behind. When the channel
// is lost, failSftp answers the waiting handlers with the reason, so that their done is still
// called, and clears the state for a fresh start.
SFTPEntry detail::libssh::entryFrom(std::string path, const wire::Attrs& attrs) {
  SFTPEntry entry;
  entry.path = std::move(path);
  const std::uint32_t perms = attrs.permissions.value_or(0);
  // The type sits in the high bits: 040755 gives a directory with mode 0755. When the server sends
  // no permissions, perms is 0 and the entry counts as a file with mode 0.
  switch (perms & S_IFMT) {
    case S_IFDIR:
      entry.kind = SFTPEntry::Kind::directory;
      break;
    case S_IFLNK:
      entry.kind = SFTPEntry::Kind::symlink;
      break;
    default:
      entry.kind = SFTPEntry::Kind::file;
  }
  entry.size = attrs.size.value_or(0);
  entry.mode = perms & 07777;
  if (attrs.mtime) {
    entry.mtime = std::chrono::system_clock::time_point(std::chrono::seconds(*attrs.mtime));
  }
  return entry;
}

int LibsshTransport::Worker::onSftpData(ssh_session, ssh_channel, void* data, std::uint32_t len,
                                        int is_stderr, void* self) {
  auto* w = static_cast<Worker*>(self);
  w->sftpSinceGrow_ += len;
  // stderr bytes are not part of the packet stream and are dropped; but they are counted above and
  // reported as taken, since they use up the window too.
  if (is_stderr == 0) w->framer_.append(std::span(static_cast<const std::uint8_t*>(data), len));
  return int(len);
}

void LibsshTransport::Worker::onSftpClose(ssh_session, ssh_channel, void* self) {
  // Only noted: freeing the channel from within its own callback would pull it from under libssh.
  static_cast<Worker*>(self)->sftpClosed_ = true;
}

void LibsshTransport::Worker::dispatch(Bytes packet) {
  wire::Reader r(packet);
  const auto type = r.u8();
  const auto id = r.u32();
  if (!r.ok()) return;
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  auto handler = std::move(found->second);
  // Taken out before the call: the handler may send further requests, which change pending_, and a
  // second reply with this id finds nothing.
  pending_.erase(found);
  handler(Reply{type, std::move(packet), {}});
}

void LibsshTransport::Worker::failSftp(const std::string& reason) {
  sftpReady_ = false;
  sftpLostReason_ = reason;
  // Moved out first, so that a handler touching pending_ does not disturb the loop. Type 0 and the
  // reason stand in for an answer.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, handler] : pending) handler(Reply{0, {}, reason});
  sftpOut_.clear();
  sftpOutOffset_ = 0;
  framer_.clear();
  if (sftp_ != nullptr) {
    ssh_remove_channel_callbacks(sftp_, &sftpCallbacks_);
    ssh_channel_free(sftp_);
    sftp_ = nullptr;
  }
  sftpClosed_ = false;
  for (auto& t : std::vector(transfers_)) t->advance();
  std::erase_if(transfers_, [](const auto& t) { return t->finished(); });
}

// libssh keeps a channel's receive window near 1.25 MB, which on a 50 ms path caps a
// download near 25 MB/s however many reads are in flight. A read asking for more than the
// window holds grows it to that size (ssh_channel_read_timeout, channels.c), and the data
// callback consumes everything, so the read itself takes nothing: asked again whenever a
// quarter of the window has come in, the window stays at the transfers' size.
void LibsshTransport::Worker::growSftpWindow() {
  if (sftp_ == nullptr || !sftpReady_) return;
  // If window() were 4,000,000 and chunk() 250,000, want would be 5,000,000, and the next call to
  // do anything would come after 1,250,000 received bytes.
  const auto want = std::uint32_t(window() + 4 * chunk());
  if (sftpSinceGrow_ < want / 4) return;
  sftpSinceGrow_ = 0;
  // Never touched unless libssh had kept bytes back (it does not, with our callback), so
  // it costs address space only.
  if (!growBuffer_) growBuffer_.reset(new std::uint8_t[want]);
  const int got = ssh_channel_read_timeout(sftp_, growBuffer_.get(), want, 0, 0);
  if (got > 0) framer_.append(std::span(growBuffer_.get(), std::size_t(got)));
}

std::optional<TransportError> LibsshTransport::Worker::ensureSftp() {
  if (session_ == nullptr) return TransportError::notConnected();
  if (sftpReady_) return std::nullopt;
  const auto fail = [&](const std::string& what) {
    // Read before the channel is freed or the session torn down. If only the channel failed, the
    // session lives on and a later call tries again with a new channel.
    std::string message = what + ": " + ssh_get_error(session_);
    if (sftp_ != nullptr) {
      ssh_remove_channel_callbacks(sftp_, &sftpCallbacks_);
      ssh_channel_free(sftp_);
      sftp_ = nullptr;
    }
    ssh_set_blocking(session_, 0);
    if (sessionDead()) {
      teardown(message, false);
      return TransportError::notConnected();
    }
    return TransportError::sftp(message);
  };
  // Opening the channel and asking for the subsystem each wait for the server's answer; from the
  // hello on, the loop below does the waiting.
  ssh_set_blocking(session_, 1);
  sftp_ = ssh_channel_new(session_);
  if (sftp_ == nullptr || ssh_channel_open_session(sftp_) != SSH_OK) {
    return fail("cannot open the SFTP channel");
  }
  sftpCallbacks_ = {};
  sftpCallbacks_.userdata = this;
  sftpCallbacks_.channel_data_function = &Worker::onSftpData;
  sftpCallbacks_.channel_close_function = &Worker::onSftpClose;
  ssh_callbacks_init(&sftpCallbacks_);
  // Set before the subsystem starts, so that its first bytes already reach onSftpData.
  ssh_set_channel_callbacks(sftp_, &sftpCallbacks_);
  if (ssh_channel_request_subsystem(sftp_, "sftp") != SSH_OK) {
    return fail("the server refused the SFTP subsystem");
  }
  ssh_set_blocking(session_, 0);
  framer_.clear();
  sftpClosed_ = false;
  std::deque<Bytes> hello;
  hello.push_back(wire::Writer(wire::init).u32(3).take());
  std::size_t offset = 0;
  const auto deadline = Clock::now() + options_.connectTimeout;
  while (Clock::now() < deadline) {
    if (!writeChannel(sftp_, hello, offset)) return fail("SFTP start failed");
    if (auto packet = framer_.next()) {
      wire::Reader r(*packet);
      if (r.u8() != wire::version) return fail("the SFTP server answered out of turn");
      // Skips the server's version number; the rest is pairs of name and data that list its
      // extensions.
      r.u32();
      posixRename_ = false;
      while (r.ok() && !r.atEnd()) {
        const auto name = r.str();
        const auto data = r.str();
        if (name == "posix-rename@openssh.com" && data == "1") posixRename_ = true;
      }
      sftpReady_ = true;
      // Half of the largest value is above any want / 4, so the call below asks for the window at
      // once; sftpReady_ must be true by then.
      sftpSinceGrow_ = ~std::uint64_t(0) / 2;
      growSftpWindow();
      return std::nullopt;
    }
    if (framer_.fault() || sftpClosed_ || sessionDead()) return fail("SFTP start failed");
    ssh_event_dopoll(event_, 50);
  }
  return fail("the SFTP server did not answer");
}

void LibsshTransport::Worker::stat(
    Completion<std::expected<std::optional<SFTPEntry>, TransportError>> done, std::string path) {
  if (auto error = ensureSftp()) {
    done(std::unexpected(*error));
    return;
  }
  const auto id = nextId();
  // lstat describes a link itself, not what it points to. A missing file is no error: done gets an
  // empty optional.
  request(id, wire::Writer(wire::lstat).u32(id).str(path).take(),
          [path, done = std::move(done)](Reply reply) mutable {
            if (reply.type == wire::attrs) {
              auto r = reply.reader();
              const auto attrs = r.attrs();
              done(std::optional<SFTPEntry>(entryFrom(path, attrs)));
            } else if (reply.type == wire::status && reply.statusCode() == wire::noSuchFile) {
              done(std::optional<SFTPEntry>());
            } else {
              done(std::unexpected(TransportError::sftp(reply.problem("stat " + path))));
            }
          });
}

void LibsshTransport::Worker::simpleRequest(Completion<VoidResult> done, Bytes packet,
                                            std::string what) {
  if (auto error = ensureSftp()) {
    done(std::unexpected(*error));
    return;
  }
  // The caller's packet comes with room for the id and needs at least nine bytes: id 0x01020304
  // becomes the bytes 1, 2, 3, 4 at places 5 to 8.
  const auto id = nextId();
  // The id goes after the length and the type.
  for (int i = 0; i < 4; ++i) packet[std::size_t(5 + i)] = std::uint8_t(id >> (24 - 8 * i));
  request(id, std::move(packet),
          [what = std::move(what), done = std::move(done)](Reply reply) mutable {
            if (reply.type == wire::status && reply.statusCode() == wire::ok) {
              done({});
            } else {
              done(std::unexpected(TransportError::sftp(reply.problem(what))));
            }
          });
}

namespace {

// opendir, readdir until the end, close.
struct Lister : std::enable_shared_from_this<Lister> {
  // Each waiting handler holds a shared_ptr to the Lister, which keeps it alive from list until
  // done has been called.
  LibsshTransport::Worker& worker;
  std::string path;
  Completion<std::expected<std::vector<SFTPEntry>, TransportError>> done;
  Bytes handle;
  std::vector<SFTPEntry> entries;

  Lister(LibsshTransport::Worker& w, std::string p,
         Completion<std::expected<std::vector<SFTPEntry>, TransportError>> d)
      : worker(w), path(std::move(p)), done(std::move(d)) {}

  void start() {
    const auto id = worker.nextId();
    worker.request(id, wire::Writer(wire::opendir).u32(id).str(path).take(),
                   [self = shared_from_this()](Reply reply) {
                     if (reply.type != wire::handle) return self->fail(reply);
                     auto r = reply.reader();
                     const auto h = r.bytes();
                     self->handle.assign(h.begin(), h.end());
                     self->next();
                   });
  }
  // One readdir at a time, as an answer may hold only some of the names; an eof status ends the
  // chain.
  void next() {
    const auto id = worker.nextId();
    worker.request(id, wire::Writer(wire::readdir).u32(id).str(handle).take(),
                   [self = shared_from_this()](Reply reply) {
                     if (reply.type == wire::status && reply.statusCode() == wire::eof) {
                       return self->finish();
                     }
                     if (reply.type != wire::name) return self->fail(reply);
                     auto r = reply.reader();
                     // count is the server's word; r.ok() ends the loop when the packet holds
                     // fewer entries than it says.
                     for (auto count = r.u32(); count > 0 && r.ok(); --count) {
                       auto name = r.str();
                       r.str();
                       const auto attrs = r.attrs();
                       if (!r.ok()) break;
                       if (name == "." || name == "..") continue;
                       self->entries.push_back(entryFrom(SFTPPath::join(self->path, name), attrs));
                     }
                     self->next();
                   });
  }
  void finish() {
    const auto id = worker.nextId();
    worker.fireAndForget(id, wire::Writer(wire::close).u32(id).str(handle).take());
    done(std::move(entries));
  }
  void fail(const Reply& reply) {
    // Before opendir has answered there is no handle to close, and on a lost channel nothing can
    // be sent. Entries read so far are not handed out.
    if (!handle.empty() && !reply.lost()) {
      const auto id = worker.nextId();
      worker.fireAndForget(id, wire::Writer(wire::close).u32(id).str(handle).take());
    }
    done(std::unexpected(TransportError::sftp(reply.problem("list " + path))));
  }
};

}  // namespace

void LibsshTransport::Worker::list(
    Completion<std::expected<std::vector<SFTPEntry>, TransportError>> done, std::string path) {
  if (auto error = ensureSftp()) {
    done(std::unexpected(*error));
    return;
  }
  std::make_shared<Lister>(*this, std::move(path), std::move(done))->start();
}

}  // namespace vesk
