// Uploads and downloads over the SFTP channel, many requests in flight: an upload writes a
// side file and renames it into place; a download fills a sink in order.

#include "Worker.hpp"
#include <vesk/core/SFTPPath.hpp>

namespace vesk {

using namespace detail::libssh;

namespace {

// Writes the source to `path` + partSuffix with many writes in flight, then renames it over
// `path`.
class Uploader final : public LibsshTransport::Worker::Transfer,
                       public std::enable_shared_from_this<Uploader> {
 public:
  Uploader(LibsshTransport::Worker& w, std::unique_ptr<Source> source, std::string path,
           bool resume, std::optional<std::uint32_t> mode, Reporter progress,
           Completion<FileResult> done)
      : worker_(w),
        source_(std::move(source)),
        path_(std::move(path)),
        side_(path_ + std::string(SFTPPath::partSuffix)),
        resume_(resume),
        mode_(mode),
        progress_(std::move(progress)),
        done_(std::move(done)),
        total_(source_->size()) {}

  void start() {
    progress_.report(0.0, true);
    if (!resume_) return openSide(false);
    const auto id = worker_.nextId();
    worker_.request(id, wire::Writer(wire::lstat).u32(id).str(side_).take(),
                    [self = shared_from_this()](Reply reply) {
                      if (reply.lost()) return self->fail(reply);
                      std::optional<std::uint64_t> size;
                      if (reply.type == wire::attrs) {
                        auto r = reply.reader();
                        const auto entry = entryFrom(self->side_, r.attrs());
                        if (entry.kind == SFTPEntry::Kind::file) size = entry.size;
                      }
                      if (size && *size > 0 && *size <= self->total_) {
                        self->resumeFrom(*size);
                      } else {
                        self->openSide(false);
                      }
                    });
  }

  void advance() override {
    if (finished_) return;
    if (done_.canceled()) return abandon(TransportError::canceled());
    if (phase_ != Phase::writing) return;
    const auto chunk = worker_.chunk();
    Bytes buffer;
    while (inFlight_ < worker_.inFlight() && next_ < total_) {
      const auto n = std::size_t(std::min<std::uint64_t>(chunk, total_ - next_));
      buffer.resize(n);
      if (auto error = source_->read(next_, buffer)) {
        finished_ = true;
        closeHandle();
        done_(std::unexpected(std::move(*error)));
        return;
      }
      const auto id = worker_.nextId();
      const auto offset = next_;
      next_ += n;
      ++inFlight_;
      worker_.request(id,
                      wire::Writer(wire::write).u32(id).str(handle_).u64(offset).str(buffer).take(),
                      [self = shared_from_this(), n](Reply reply) {
                        if (self->finished_) return;
                        --self->inFlight_;
                        if (reply.type != wire::status || reply.statusCode() != wire::ok) {
                          return self->fail(reply);
                        }
                        self->acked_ += n;
                        self->progress_.report(self->fraction());
                        if (self->acked_ == self->total_ && self->inFlight_ == 0) {
                          self->finishWrites();
                        }
                      });
    }
  }
  bool finished() const override { return finished_; }

 private:
  enum class Phase { opening, writing, closing };

  double fraction() const { return total_ == 0 ? 1.0 : double(acked_) / double(total_); }

  void openSide(bool keep) {
    const auto id = worker_.nextId();
    const std::uint32_t flags =
        wire::openWrite | (keep ? wire::openRead : wire::openCreate | wire::openTruncate);
    worker_.request(id,
                    wire::Writer(wire::open)
                        .u32(id)
                        .str(side_)
                        .u32(flags)
                        .u32(wire::attrPermissions)
                        .u32(mode_.value_or(0644))
                        .take(),
                    [self = shared_from_this(), keep](Reply reply) {
                      if (self->finished_) return;
                      if (reply.type != wire::handle) return self->fail(reply);
                      auto r = reply.reader();
                      const auto h = r.bytes();
                      self->handle_.assign(h.begin(), h.end());
                      self->setMode(keep);
                    });
  }

  // The mode asked for exactly: the server's umask applies at creation, not to a set.
  void setMode(bool keep) {
    const auto next = [self = shared_from_this(), keep] {
      if (keep) return self->checkResume();
      self->beginWrites(0);
    };
    if (!mode_) return next();
    const auto id = worker_.nextId();
    worker_.request(id,
                    wire::Writer(wire::fsetstat)
                        .u32(id)
                        .str(handle_)
                        .u32(wire::attrPermissions)
                        .u32(*mode_)
                        .take(),
                    [self = shared_from_this(), next](Reply reply) {
                      if (self->finished_) return;
                      if (reply.type != wire::status || reply.statusCode() != wire::ok) {
                        return self->fail(reply);
                      }
                      next();
                    });
  }

  // The side file is continued only when its first and last chunks hold what we would
  // write there; anything else (another file's leftovers) is overwritten from the start.
  // Its size is at most ours, so every byte of it gets rewritten or kept.
  void resumeFrom(std::uint64_t size) {
    resumeSize_ = size;
    openSide(true);
  }
  void checkResume() {
    const auto sample = std::min<std::uint64_t>(resumeSize_, worker_.chunk());
    pendingChecks_ = 2;
    resumeMatches_ = true;
    for (const std::uint64_t offset : {std::uint64_t(0), resumeSize_ - sample}) {
      const auto id = worker_.nextId();
      worker_.request(id,
                      wire::Writer(wire::read)
                          .u32(id)
                          .str(handle_)
                          .u64(offset)
                          .u32(std::uint32_t(sample))
                          .take(),
                      [self = shared_from_this(), offset, sample](Reply reply) {
                        if (self->finished_) return;
                        if (reply.lost()) return self->fail(reply);
                        bool same = false;
                        if (reply.type == wire::data) {
                          auto r = reply.reader();
                          const auto got = r.bytes();
                          Bytes expected(std::size_t(sample), 0);
                          if (got.size() == sample && !self->source_->read(offset, expected)) {
                            same = std::equal(got.begin(), got.end(), expected.begin());
                          }
                        }
                        self->resumeMatches_ = self->resumeMatches_ && same;
                        if (--self->pendingChecks_ == 0) {
                          self->beginWrites(self->resumeMatches_ ? self->resumeSize_ : 0);
                        }
                      });
    }
  }

  void beginWrites(std::uint64_t from) {
    next_ = from;
    acked_ = from;
    phase_ = Phase::writing;
    if (total_ == from) return finishWrites();
    advance();
  }

  void closeHandle() {
    if (handle_.empty()) return;
    const auto id = worker_.nextId();
    worker_.fireAndForget(id, wire::Writer(wire::close).u32(id).str(handle_).take());
    handle_.clear();
  }

  void finishWrites() {
    phase_ = Phase::closing;
    const auto id = worker_.nextId();
    worker_.request(id, wire::Writer(wire::close).u32(id).str(handle_).take(),
                    [self = shared_from_this()](Reply reply) {
                      if (self->finished_) return;
                      self->handle_.clear();
                      if (reply.type != wire::status || reply.statusCode() != wire::ok) {
                        return self->fail(reply);
                      }
                      self->rename();
                    });
  }

  void rename() {
    const auto id = worker_.nextId();
    auto onRenamed = [self = shared_from_this()](Reply reply) {
      if (self->finished_) return;
      if (reply.type != wire::status || reply.statusCode() != wire::ok) return self->fail(reply);
      self->finished_ = true;
      self->progress_.report(1.0, true);
      self->done_({});
    };
    if (worker_.posixRename()) {
      worker_.request(id,
                      wire::Writer(wire::extended)
                          .u32(id)
                          .str("posix-rename@openssh.com")
                          .str(side_)
                          .str(path_)
                          .take(),
                      std::move(onRenamed));
      return;
    }
    // Plain SFTP rename refuses an existing target: remove it first (not atomic).
    worker_.fireAndForget(id, wire::Writer(wire::remove).u32(id).str(path_).take());
    const auto renameId = worker_.nextId();
    worker_.request(renameId, wire::Writer(wire::rename).u32(renameId).str(side_).str(path_).take(),
                    std::move(onRenamed));
  }

  void abandon(TransportError error) {
    finished_ = true;
    closeHandle();
    done_(std::unexpected(std::move(error)));
  }
  void fail(const Reply& reply) {
    if (finished_) return;
    finished_ = true;
    if (!reply.lost()) closeHandle();
    done_(std::unexpected(
        UploadFileError{TransportError::sftp(reply.problem("upload to " + path_))}));
  }

  LibsshTransport::Worker& worker_;
  std::unique_ptr<Source> source_;
  std::string path_;
  std::string side_;
  bool resume_;
  std::optional<std::uint32_t> mode_;
  Reporter progress_;
  Completion<FileResult> done_;
  std::uint64_t total_;
  Phase phase_ = Phase::opening;
  Bytes handle_;
  std::uint64_t next_ = 0;
  std::uint64_t acked_ = 0;
  std::size_t inFlight_ = 0;
  std::uint64_t resumeSize_ = 0;
  int pendingChecks_ = 0;
  bool resumeMatches_ = false;
  bool finished_ = false;
};

// open, fstat, many reads in flight into the sink, close. A sink that may already hold a
// part is asked first; the part is kept when its last chunk matches the server's bytes.
class Downloader final : public LibsshTransport::Worker::Transfer,
                         public std::enable_shared_from_this<Downloader> {
 public:
  Downloader(LibsshTransport::Worker& w, std::string path, std::shared_ptr<Sink> sink,
             Reporter progress, Completion<VoidResult> done)
      : worker_(w),
        path_(std::move(path)),
        sink_(std::move(sink)),
        progress_(std::move(progress)),
        done_(std::move(done)) {}

  void start() {
    progress_.report(0.0, true);
    const auto id = worker_.nextId();
    worker_.request(id,
                    wire::Writer(wire::open).u32(id).str(path_).u32(wire::openRead).u32(0).take(),
                    [self = shared_from_this()](Reply reply) {
                      if (self->finished_) return;
                      if (reply.type != wire::handle) return self->fail(reply);
                      auto r = reply.reader();
                      const auto h = r.bytes();
                      self->handle_.assign(h.begin(), h.end());
                      self->stat();
                    });
  }

  void advance() override {
    if (finished_) return;
    if (done_.canceled()) return abandon(TransportError::canceled());
    if (!reading_) return;
    const auto chunk = worker_.chunk();
    while (inFlight_ < worker_.inFlight() && !gaps_.empty()) {
      const auto [offset, length] = gaps_.front();
      gaps_.pop_front();
      issue(offset, length);
    }
    // Nothing is asked for past a known end (the file shrank), nor past the sink's reach.
    const auto end = std::min(size_, end_);
    const auto reach = sink_->reach(std::uint64_t(chunk) * worker_.inFlight());
    while (inFlight_ < worker_.inFlight() && next_ < end) {
      const auto length = std::uint32_t(std::min<std::uint64_t>(chunk, end - next_));
      if (reach < next_ || reach - next_ < length) break;
      issue(next_, length);
      next_ += length;
    }
    if (inFlight_ == 0 && gaps_.empty() && next_ >= end) finish();
  }
  bool finished() const override { return finished_; }

 private:
  void stat() {
    const auto id = worker_.nextId();
    worker_.request(id, wire::Writer(wire::fstat).u32(id).str(handle_).take(),
                    [self = shared_from_this()](Reply reply) {
                      if (self->finished_) return;
                      if (reply.type != wire::attrs) return self->fail(reply);
                      auto r = reply.reader();
                      const auto entry = entryFrom(self->path_, r.attrs());
                      if (entry.kind == SFTPEntry::Kind::directory) {
                        return self->abandon(
                            TransportError::sftp("download " + self->path_ + ": is a directory"));
                      }
                      self->size_ = entry.size;
                      const auto kept = self->sink_->kept(self->size_);
                      if (!kept) return self->begin(0);
                      self->check(*kept);
                    });
  }

  // Reads the chunk before `kept` back from the server: the part is continued only when
  // the sink holds the same bytes there, as a changed remote file would not.
  void check(std::uint64_t kept) {
    const auto sample = std::min<std::uint64_t>(kept, worker_.chunk());
    const auto offset = kept - sample;
    const auto id = worker_.nextId();
    worker_.request(
        id,
        wire::Writer(wire::read).u32(id).str(handle_).u64(offset).u32(std::uint32_t(sample)).take(),
        [self = shared_from_this(), kept, offset, sample](Reply reply) {
          if (self->finished_) return;
          if (reply.lost()) return self->fail(reply);
          bool same = false;
          if (reply.type == wire::data) {
            auto r = reply.reader();
            const auto got = r.bytes();
            same = r.ok() && got.size() == sample && self->sink_->holds(offset, got);
          }
          self->begin(same ? kept : 0);
        });
  }

  void begin(std::uint64_t from) {
    if (auto error = sink_->begin(from, size_)) {
      return abandon(TransportError::sftp("download " + path_ + ": " + *error));
    }
    next_ = from;
    received_ = from;
    reading_ = true;
    if (from > 0) progress_.report(fraction(), true);
    advance();
  }

  double fraction() const {
    return size_ == 0 ? 1.0 : std::min(1.0, double(received_) / double(size_));
  }

  void issue(std::uint64_t offset, std::uint32_t length) {
    const auto id = worker_.nextId();
    ++inFlight_;
    worker_.request(
        id, wire::Writer(wire::read).u32(id).str(handle_).u64(offset).u32(length).take(),
        [self = shared_from_this(), offset, length](Reply reply) {
          if (self->finished_) return;
          --self->inFlight_;
          if (reply.type == wire::status && reply.statusCode() == wire::eof) {
            // The file shrank since fstat.
            self->end_ = std::min(self->end_, offset);
          } else if (reply.type == wire::data) {
            auto r = reply.reader();
            const auto got = r.bytes();
            if (got.size() > length || !r.ok()) return self->fail(reply);
            if (auto error = self->sink_->put(offset, got)) {
              return self->abandon(TransportError::sftp("download " + self->path_ + ": " + *error));
            }
            self->received_ += got.size();
            if (got.empty()) {
              self->end_ = std::min(self->end_, offset);
            } else if (got.size() < length) {
              // A short read is not the end of the file: ask again for the rest.
              self->gaps_.emplace_back(offset + got.size(), std::uint32_t(length - got.size()));
            }
            self->progress_.report(self->fraction());
          } else {
            return self->fail(reply);
          }
          self->advance();
        });
  }

  void finish() {
    finished_ = true;
    closeHandle();
    if (auto error = sink_->finish(std::min(end_, size_))) {
      done_(std::unexpected(TransportError::sftp("download " + path_ + ": " + *error)));
      return;
    }
    progress_.report(1.0, true);
    done_({});
  }

  void closeHandle() {
    if (handle_.empty()) return;
    const auto id = worker_.nextId();
    worker_.fireAndForget(id, wire::Writer(wire::close).u32(id).str(handle_).take());
    handle_.clear();
  }

  void abandon(TransportError error) {
    finished_ = true;
    closeHandle();
    done_(std::unexpected(std::move(error)));
  }
  void fail(const Reply& reply) {
    if (finished_) return;
    finished_ = true;
    if (!reply.lost()) closeHandle();
    done_(std::unexpected(TransportError::sftp(reply.problem("download " + path_))));
  }

  LibsshTransport::Worker& worker_;
  std::string path_;
  std::shared_ptr<Sink> sink_;
  Reporter progress_;
  Completion<VoidResult> done_;
  Bytes handle_;
  std::deque<std::pair<std::uint64_t, std::uint32_t>> gaps_;
  std::uint64_t size_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t end_ = ~std::uint64_t(0);
  std::size_t inFlight_ = 0;
  bool reading_ = false;
  bool finished_ = false;
};

}  // namespace

void LibsshTransport::Worker::upload(Completion<FileResult> done, std::unique_ptr<Source> source,
                                     std::string path, bool resume,
                                     std::optional<std::uint32_t> mode, Reporter progress) {
  if (auto error = ensureSftp()) {
    done(std::unexpected(UploadFileError{*error}));
    return;
  }
  auto uploader = std::make_shared<Uploader>(*this, std::move(source), std::move(path), resume,
                                             mode, std::move(progress), std::move(done));
  addTransfer(uploader);
  uploader->start();
}

void LibsshTransport::Worker::download(Completion<VoidResult> done, std::string path,
                                       std::shared_ptr<Sink> sink, Reporter progress) {
  if (auto error = ensureSftp()) {
    done(std::unexpected(*error));
    return;
  }
  auto downloader = std::make_shared<Downloader>(*this, std::move(path), std::move(sink),
                                                 std::move(progress), std::move(done));
  addTransfer(downloader);
  downloader->start();
}

}  // namespace vesk
