// Uploads and downloads over the SFTP channel, with a window of requests in flight: an upload
// writes a side file and renames it into place; a download fills a sink in order. An earlier
// part is continued only when it is known to match (ResumePlan), and a source that changes
// while it is transferred fails the transfer instead of giving a mix of two versions.

#include "Worker.hpp"
#include <vesk/core/SFTPPath.hpp>

namespace vesk {

using namespace detail::libssh;

// Moves one file each way over the SFTP channel. Uploader and Downloader are chains of requests:
// each reply handler holds a shared_ptr to its object and starts the next step, while advance
// keeps a limited number of reads or writes in flight. Both decide first where to begin: at 0, at
// an offset already verified, or at the end of a part whose sampled chunks match. Once finished_
// is set, late replies to reads and writes are ignored, and done_ gets its one result. upload and
// download register the object with the worker, which calls advance as well.
std::vector<std::uint64_t> detail::libssh::sampleOffsets(std::uint64_t length,
                                                         std::uint64_t sample) {
  // Sixteen places catch a part of another file or of an older version almost always; the
  // digest, where the server can make one, catches the rest.
  constexpr std::uint64_t maxSamples = 16;
  if (length == 0 || sample == 0) return {};
  const auto last = length - std::min(sample, length);
  // The last sample must end where the part ends. For length 100 and sample 32, last is 68 and
  // count 4, so the step is 68 / 3 = 22 and the places are 0, 22, 44 and 66.
  const auto count = std::min<std::uint64_t>(maxSamples, (length + sample - 1) / sample);
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t i = 0; i < count; ++i) {
    offsets.push_back(count == 1 ? 0 : last / (count - 1) * i);
  }
  // The division may drop a remainder: in the example 66 becomes 68 here, so that the final bytes
  // of the part are compared too.
  offsets.back() = last;
  return offsets;
}

std::string detail::libssh::partMismatch(bool upload) {
  return upload ? "the local file is not the one the part on the server was sent from"
                : "the file on the server is not the one the part here was fetched from";
}

namespace {

// Writes the source to `path` + partSuffix with a window of writes in flight, then renames
// it over `path`.
class Uploader final : public LibsshTransport::Worker::Transfer,
                       public std::enable_shared_from_this<Uploader> {
 public:
  // side_ and total_ read plan_, since plan is already moved from by then; they must stay declared
  // after it. total_ is the size for the whole upload, even if the source grows.
  Uploader(LibsshTransport::Worker& w, UploadPlan plan, Completion<FileResult> done)
      : worker_(w),
        plan_(std::move(plan)),
        side_(plan_.path + std::string(SFTPPath::partSuffix)),
        done_(std::move(done)),
        total_(plan_.source->size()) {}

  void start() {
    plan_.progress.report(0.0, true);
    const auto& resume = plan_.resume;
    // Nothing to continue, or already known not to match: the side file starts empty and the
    // reason goes along.
    if (!resume.wanted || !resume.restart.empty()) return openSide(false, resume.restart);
    // A verified length needs no sampling. One beyond the source's size cannot be the start of
    // this source.
    if (resume.verified) {
      if (*resume.verified > total_) return openSide(false, partMismatch(true));
      kept_ = *resume.verified;
      return openSide(true, {});
    }
    const auto id = worker_.nextId();
    worker_.request(id, wire::Writer(wire::lstat).u32(id).str(side_).take(),
                    [self = shared_from_this()](Reply reply) {
                      // Only a lost channel fails the upload here; a side file that is missing,
                      // empty, or not a plain file just means a start from 0.
                      if (reply.lost()) return self->fail(reply);
                      std::optional<std::uint64_t> size;
                      if (reply.type == wire::attrs) {
                        auto r = reply.reader();
                        const auto entry = entryFrom(self->side_, r.attrs());
                        if (entry.kind == SFTPEntry::Kind::file) size = entry.size;
                      }
                      if (!size || *size == 0) return self->openSide(false, {});
                      if (*size > self->total_) return self->openSide(false, partMismatch(true));
                      self->kept_ = *size;
                      // The comparison needs an open handle, so openSide runs first and then turns
                      // to checkSamples.
                      self->sampled_ = true;
                      self->openSide(true, {});
                    });
  }

  void advance() override {
    if (finished_) return;
    // Cancelling is noticed here and nowhere else in this class, so it takes effect at the next
    // call of advance, in any phase.
    if (done_.canceled()) return abandon(TransportError::canceled());
    if (phase_ != Phase::writing) return;
    const auto chunk = worker_.chunk();
    Bytes buffer;
    // Two limits at once: the number of requests and the bytes not yet confirmed. With a chunk of
    // 32768 and a window of 131072, a fourth write still goes out (98304 + 32768 = 131072) and a
    // fifth waits.
    while (inFlight_ < worker_.inFlight() && next_ < total_ &&
           next_ - acked_ + chunk <= worker_.window()) {
      const auto n = std::size_t(std::min<std::uint64_t>(chunk, total_ - next_));
      buffer.resize(n);
      // The source's own error goes to done_ as it is. finished_ is set first, so replies to
      // writes still in flight are ignored.
      if (auto error = plan_.source->read(next_, buffer)) {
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
                        // The reply only counts; it sends no further writes itself. Those go out
                        // when advance is called again.
                        --self->inFlight_;
                        if (reply.type != wire::status || reply.statusCode() != wire::ok) {
                          return self->fail(reply);
                        }
                        self->acked_ += n;
                        self->plan_.progress.report(self->fraction());
                        if (self->acked_ == self->total_ && self->inFlight_ == 0) {
                          self->finishWrites();
                        }
                      });
    }
  }
  bool finished() const override { return finished_; }

 private:
  enum class Phase { opening, writing, closing };

  // An empty source counts as done, which also avoids a division by zero.
  double fraction() const { return total_ == 0 ? 1.0 : double(acked_) / double(total_); }

  // Sends `attrs` (flags and values, as the protocol lays them out) for the open side file,
  // then runs `next`.
  void setAttrs(Bytes attrs, std::move_only_function<void()> next) {
    const auto id = worker_.nextId();
    auto packet = wire::Writer(wire::fsetstat).u32(id).str(handle_).take();
    packet.insert(packet.end(), attrs.begin(), attrs.end());
    // The length field was right before attrs were added, and it does not count its own four
    // bytes. With a handle of 4 bytes the packet has 17 bytes; 8 more make 25, and the field
    // becomes 21.
    const auto length = std::uint32_t(packet.size() - 4);
    for (int i = 0; i < 4; ++i) packet[std::size_t(i)] = std::uint8_t(length >> (24 - 8 * i));
    worker_.request(id, std::move(packet),
                    [self = shared_from_this(), next = std::move(next)](Reply reply) mutable {
                      if (self->finished_) return;
                      if (reply.type != wire::status || reply.statusCode() != wire::ok) {
                        return self->fail(reply);
                      }
                      next();
                    });
  }
  static Bytes u32s(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (const auto v : values) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
    }
    return out;
  }

  // A side file continued keeps what it holds; a new one is created (or emptied) with the
  // mode asked for, which the server masks with its umask unless it is to be exact.
  void openSide(bool keep, std::string restarted) {
    restarted_ = std::move(restarted);
    const auto id = worker_.nextId();
    // Continuing must not truncate, which would empty the part, but it needs read access, because
    // checkSamples reads through the same handle.
    const std::uint32_t flags =
        wire::openWrite | (keep ? wire::openRead : wire::openCreate | wire::openTruncate);
    worker_.request(id,
                    wire::Writer(wire::open)
                        .u32(id)
                        .str(side_)
                        .u32(flags)
                        .u32(wire::attrPermissions)
                        .u32(plan_.mode.value_or(0644) & 07777u)
                        .take(),
                    [self = shared_from_this(), keep](Reply reply) {
                      if (self->finished_) return;
                      if (reply.type != wire::handle) return self->fail(reply);
                      auto r = reply.reader();
                      const auto h = r.bytes();
                      self->handle_.assign(h.begin(), h.end());
                      // What follows the open, put off until the mode is set when it must be
                      // exact: write from 0, compare samples, or go on at a verified length.
                      auto next = [self, keep] {
                        if (!keep) return self->beginWrites(0);
                        if (self->sampled_) return self->checkSamples();
                        self->beginWrites(self->kept_);
                      };
                      if (!self->plan_.exactMode || !self->plan_.mode) return next();
                      // Set, not created: the server's umask applies only at creation.
                      self->setAttrs(u32s({wire::attrPermissions, *self->plan_.mode & 07777u}),
                                     std::move(next));
                    });
  }

  // The side file is continued only when the sampled chunks hold what we would write
  // there; anything else (another file's leftovers) is overwritten from the start. Its size
  // is at most ours, so every byte of it gets rewritten or kept.
  void checkSamples() {
    // kept_ is at least 1 here, so there is at least one sample. A sample is no longer than the
    // part, and each lies wholly inside it.
    const auto sample = std::min<std::uint64_t>(kept_, worker_.chunk());
    const auto offsets = sampleOffsets(kept_, sample);
    // Set before the first request, since each answer counts it down and the one that brings it to
    // 0 decides.
    pendingChecks_ = offsets.size();
    samplesMatch_ = true;
    for (const auto offset : offsets) {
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
                          // read gives an error or nothing, so ! means it worked. A short answer,
                          // an error status or an unreadable source all count as a mismatch, not
                          // as a failed upload.
                          if (got.size() == sample && !self->plan_.source->read(offset, expected)) {
                            same = std::equal(got.begin(), got.end(), expected.begin());
                          }
                        }
                        self->samplesMatch_ = self->samplesMatch_ && same;
                        if (--self->pendingChecks_ > 0) return;
                        if (self->samplesMatch_) return self->beginWrites(self->kept_);
                        self->restarted_ = partMismatch(true);
                        self->beginWrites(0);
                      });
    }
  }

  void beginWrites(std::uint64_t from) {
    next_ = from;
    // Counting from the kept length makes the progress and the test for the last write cover the
    // whole file.
    acked_ = from;
    phase_ = Phase::writing;
    auto start = plan_.start;
    start.size = total_;
    start.kept = from;
    start.restarted = restarted_;
    plan_.onStart.report(std::move(start));
    // An empty source or a complete part needs no write, so no write reply would ever call
    // finishWrites.
    if (total_ == from) return finishWrites();
    advance();
  }

  void closeHandle() {
    // An empty handle_ means not open or already closed; clearing it below keeps a second call
    // from closing again.
    if (handle_.empty()) return;
    const auto id = worker_.nextId();
    worker_.fireAndForget(id, wire::Writer(wire::close).u32(id).str(handle_).take());
    handle_.clear();
  }

  // Everything is written: the source must still be what was sent; then the times asked
  // for, close, a look at the side file's size, and the rename.
  void finishWrites() {
    // Stops advance from sending more; cancelling still works in this phase.
    phase_ = Phase::closing;
    if (auto changed = plan_.source->changed()) {
      return abandon(TransportError::sftp("upload to " + plan_.path + ": " + *changed));
    }
    auto close = [self = shared_from_this()] {
      const auto id = self->worker_.nextId();
      // Unlike closeHandle, this waits for the answer, as a server may report a failed write only
      // at the close.
      self->worker_.request(id, wire::Writer(wire::close).u32(id).str(self->handle_).take(),
                            [self](Reply reply) {
                              if (self->finished_) return;
                              self->handle_.clear();
                              if (reply.type != wire::status || reply.statusCode() != wire::ok) {
                                return self->fail(reply);
                              }
                              self->checkSize();
                            });
    };
    // The times are set through the handle, so before the close, and after the last write, which
    // would change them again. The protocol puts the access time first; that is the pair's second
    // value.
    if (!plan_.times) return close();
    setAttrs(u32s({wire::attrTimes, plan_.times->second, plan_.times->first}), std::move(close));
  }

  void checkSize() {
    const auto id = worker_.nextId();
    worker_.request(id, wire::Writer(wire::lstat).u32(id).str(side_).take(),
                    [self = shared_from_this()](Reply reply) {
                      if (self->finished_) return;
                      if (reply.type != wire::attrs) return self->fail(reply);
                      auto r = reply.reader();
                      const auto size = r.attrs().size;
                      // Checked only when the server gives a size. It must be total_ exactly, or
                      // the side file is not renamed over the target.
                      if (size && *size != self->total_) {
                        return self->abandon(TransportError::sftp(
                            "upload to " + self->plan_.path + ": the server holds " +
                            std::to_string(*size) + " bytes of " + std::to_string(self->total_)));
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
      self->plan_.progress.report(1.0, true);
      self->done_({});
    };
    const auto& path = plan_.path;
    // The OpenSSH extension replaces an existing target in one step, so there is no moment without
    // a file at path.
    if (worker_.posixRename()) {
      worker_.request(id,
                      wire::Writer(wire::extended)
                          .u32(id)
                          .str("posix-rename@openssh.com")
                          .str(side_)
                          .str(path)
                          .take(),
                      std::move(onRenamed));
      return;
    }
    // Plain SFTP rename refuses an existing target: remove it first (not atomic).
    worker_.fireAndForget(id, wire::Writer(wire::remove).u32(id).str(path).take());
    // The rename's answer alone decides; a remove that found nothing to delete does not fail the
    // upload.
    const auto renameId = worker_.nextId();
    worker_.request(renameId, wire::Writer(wire::rename).u32(renameId).str(side_).str(path).take(),
                    std::move(onRenamed));
  }

  void abandon(TransportError error) {
    finished_ = true;
    closeHandle();
    done_(std::unexpected(std::move(error)));
  }
  // Several answers can fail in turn; the first one is reported. On a lost channel no close can be
  // sent.
  void fail(const Reply& reply) {
    if (finished_) return;
    finished_ = true;
    if (!reply.lost()) closeHandle();
    done_(std::unexpected(
        UploadFileError{TransportError::sftp(reply.problem("upload to " + plan_.path))}));
  }

  LibsshTransport::Worker& worker_;
  UploadPlan plan_;
  std::string side_;
  Completion<FileResult> done_;
  std::uint64_t total_;
  Phase phase_ = Phase::opening;
  Bytes handle_;
  std::uint64_t next_ = 0;
  // A count of confirmed bytes, not an offset below which everything is written: answers may come
  // in another order. next_ - acked_ is what is in flight.
  std::uint64_t acked_ = 0;
  std::size_t inFlight_ = 0;
  std::uint64_t kept_ = 0;
  bool sampled_ = false;
  std::size_t pendingChecks_ = 0;
  bool samplesMatch_ = false;
  std::string restarted_;
  bool finished_ = false;
};

// open, fstat, a window of reads in flight into the sink, fstat again, close.
class Downloader final : public LibsshTransport::Worker::Transfer,
                         public std::enable_shared_from_this<Downloader> {
 public:
  Downloader(LibsshTransport::Worker& w, DownloadPlan plan, Completion<VoidResult> done)
      : worker_(w), plan_(std::move(plan)), done_(std::move(done)) {}

  void start() {
    plan_.progress.report(0.0, true);
    const auto id = worker_.nextId();
    worker_.request(
        id, wire::Writer(wire::open).u32(id).str(plan_.path).u32(wire::openRead).u32(0).take(),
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
    const auto window = worker_.window();
    // Gaps go first and are held to neither the window nor reach, as they lie within ranges
    // already asked for.
    while (inFlight_ < worker_.inFlight() && !gaps_.empty()) {
      const auto [offset, length] = gaps_.front();
      gaps_.pop_front();
      issue(offset, length);
    }
    // Nothing is asked for past a known end (the file shrank), nor past the sink's reach.
    const auto end = std::min(size_, end_);
    const auto reach = plan_.sink->reach(window);
    while (inFlight_ < worker_.inFlight() && next_ < end && bytesInFlight_ + chunk <= window) {
      const auto length = std::uint32_t(std::min<std::uint64_t>(chunk, end - next_));
      // The first test keeps the subtraction from wrapping. With reach 140, next_ 100 and length
      // 50, only 40 would fit, so the read waits for a later call.
      if (reach < next_ || reach - next_ < length) break;
      issue(next_, length);
      next_ += length;
    }
    // An empty file or a fully kept part comes straight here. finish clears reading_, so it is not
    // entered twice.
    if (inFlight_ == 0 && gaps_.empty() && next_ >= end) finish();
  }
  bool finished() const override { return finished_; }

 private:
  // What the file looked like, compared at both ends of the transfer. A server that sends no mtime
  // leaves only the size to compare.
  struct Seen {
    std::uint64_t size = 0;
    std::optional<std::uint32_t> mtime;
    bool operator==(const Seen&) const = default;
  };

  void stat() {
    const auto id = worker_.nextId();
    // Asks by handle, so the answer is about the opened file even if another one takes over the
    // path meanwhile.
    worker_.request(id, wire::Writer(wire::fstat).u32(id).str(handle_).take(),
                    [self = shared_from_this()](Reply reply) {
                      if (self->finished_) return;
                      if (reply.type != wire::attrs) return self->fail(reply);
                      auto r = reply.reader();
                      const auto attrs = r.attrs();
                      const auto entry = entryFrom(self->plan_.path, attrs);
                      if (entry.kind == SFTPEntry::Kind::directory) {
                        return self->abandon(TransportError::sftp("download " + self->plan_.path +
                                                                  ": is a directory"));
                      }
                      self->size_ = entry.size;
                      self->seen_ = {entry.size, attrs.mtime};
                      self->start_.size = entry.size;
                      self->start_.mode = entry.mode;
                      self->start_.mtime = entry.mtime;
                      if (attrs.atime) {
                        self->start_.atime = std::chrono::system_clock::time_point(
                            std::chrono::seconds(*attrs.atime));
                      }
                      self->plan();
                    });
  }

  void plan() {
    const auto& resume = plan_.resume;
    // The order matters: a known reason to restart outranks a verified length, and only an
    // unverified part is sampled.
    if (!resume.wanted || !resume.restart.empty()) return begin(0, resume.restart);
    if (resume.verified) {
      if (*resume.verified > size_) return begin(0, partMismatch(false));
      return begin(*resume.verified, {});
    }
    const auto held = plan_.sink->held();
    if (held == 0) return begin(0, {});
    if (held > size_) return begin(0, partMismatch(false));
    // By now held lies between 1 and size_, so the sampled places exist on both sides.
    checkSamples(held);
  }

  // Reads sample chunks of the part back from the server: the part is continued only when
  // the sink holds the same bytes there, as a changed remote file would not.
  void checkSamples(std::uint64_t held) {
    const auto sample = std::min<std::uint64_t>(held, worker_.chunk());
    const auto offsets = sampleOffsets(held, sample);
    pendingChecks_ = offsets.size();
    samplesMatch_ = true;
    for (const auto offset : offsets) {
      const auto id = worker_.nextId();
      worker_.request(id,
                      wire::Writer(wire::read)
                          .u32(id)
                          .str(handle_)
                          .u64(offset)
                          .u32(std::uint32_t(sample))
                          .take(),
                      [self = shared_from_this(), held, offset, sample](Reply reply) {
                        if (self->finished_) return;
                        // Losing the channel fails the download; any other answer without the
                        // bytes counts as a mismatch and leads to a start from 0.
                        if (reply.lost()) return self->fail(reply);
                        bool same = false;
                        if (reply.type == wire::data) {
                          auto r = reply.reader();
                          const auto got = r.bytes();
                          same = r.ok() && got.size() == sample &&
                                 self->plan_.sink->holds(offset, got);
                        }
                        self->samplesMatch_ = self->samplesMatch_ && same;
                        if (--self->pendingChecks_ > 0) return;
                        if (self->samplesMatch_) return self->begin(held, {});
                        self->begin(0, partMismatch(false));
                      });
    }
  }

  void begin(std::uint64_t from, std::string restarted) {
    // The sink must be ready before the first put, and an error from it ends the download before
    // reading_ lets advance send reads.
    if (auto error = plan_.sink->begin(from, size_)) {
      return abandon(TransportError::sftp("download " + plan_.path + ": " + *error));
    }
    next_ = from;
    received_ = from;
    reading_ = true;
    start_.kept = from;
    start_.restarted = std::move(restarted);
    plan_.onStart.report(start_);
    if (from > 0) plan_.progress.report(fraction(), true);
    advance();
  }

  double fraction() const {
    return size_ == 0 ? 1.0 : std::min(1.0, double(received_) / double(size_));
  }

  void issue(std::uint64_t offset, std::uint32_t length) {
    const auto id = worker_.nextId();
    ++inFlight_;
    bytesInFlight_ += length;
    worker_.request(
        id, wire::Writer(wire::read).u32(id).str(handle_).u64(offset).u32(length).take(),
        [self = shared_from_this(), offset, length](Reply reply) {
          if (self->finished_) return;
          --self->inFlight_;
          self->bytesInFlight_ -= length;
          if (reply.type == wire::status && reply.statusCode() == wire::eof) {
            // The file shrank since fstat.
            self->end_ = std::min(self->end_, offset);
          } else if (reply.type == wire::data) {
            auto r = reply.reader();
            const auto got = r.bytes();
            // More bytes than asked for, or a broken packet, ends the download; put would
            // otherwise reach into the next range.
            if (got.size() > length || !r.ok()) return self->fail(reply);
            if (auto error = self->plan_.sink->put(offset, got)) {
              return self->abandon(
                  TransportError::sftp("download " + self->plan_.path + ": " + *error));
            }
            self->received_ += got.size();
            // Data without a byte is taken as the end too; as a gap it would be asked for again
            // and again.
            if (got.empty()) {
              self->end_ = std::min(self->end_, offset);
            } else if (got.size() < length) {
              // A short read is not the end of the file: ask again for the rest.
              self->gaps_.emplace_back(offset + got.size(), std::uint32_t(length - got.size()));
            }
            self->plan_.progress.report(self->fraction());
          } else {
            return self->fail(reply);
          }
          // Unlike a write's reply in Uploader, a read's reply sends the next requests itself, and
          // the last one leads to finish.
          self->advance();
        });
  }

  // Every byte is in: the file must still be as it was at the start, or what we hold may
  // mix two versions of it.
  void finish() {
    reading_ = false;
    const auto id = worker_.nextId();
    worker_.request(id, wire::Writer(wire::fstat).u32(id).str(handle_).take(),
                    [self = shared_from_this()](Reply reply) {
                      if (self->finished_) return;
                      if (reply.type != wire::attrs) return self->fail(reply);
                      auto r = reply.reader();
                      const auto attrs = r.attrs();
                      const Seen now{attrs.size.value_or(0), attrs.mtime};
                      // end_ is tested as well: a read that met the end too early counts even when
                      // the second fstat looks like the first.
                      if (now != self->seen_ || self->end_ < self->size_) {
                        return self->abandon(TransportError::sftp(
                            "download " + self->plan_.path +
                            ": the file changed on the server while it was being fetched"));
                      }
                      self->complete();
                    });
  }

  void complete() {
    finished_ = true;
    closeHandle();
    // The sink finishes before progress shows 1.0, so a sink that cannot complete the file is
    // reported as a failure.
    if (auto error = plan_.sink->finish(size_)) {
      done_(std::unexpected(TransportError::sftp("download " + plan_.path + ": " + *error)));
      return;
    }
    plan_.progress.report(1.0, true);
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
    done_(std::unexpected(TransportError::sftp(reply.problem("download " + plan_.path))));
  }

  LibsshTransport::Worker& worker_;
  DownloadPlan plan_;
  Completion<VoidResult> done_;
  Bytes handle_;
  LibsshTransport::TransferStart start_;
  Seen seen_;
  // Rests of short reads, as offset and length: 20000 bytes got for a read of 32768 at 65536 leave
  // 12768 at 85536.
  std::deque<std::pair<std::uint64_t, std::uint32_t>> gaps_;
  std::uint64_t size_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t received_ = 0;
  // The largest value means no early end has been met; the smallest offset that met one wins.
  std::uint64_t end_ = ~std::uint64_t(0);
  std::size_t inFlight_ = 0;
  std::uint64_t bytesInFlight_ = 0;
  std::size_t pendingChecks_ = 0;
  bool samplesMatch_ = false;
  bool reading_ = false;
  bool finished_ = false;
};

}  // namespace

void LibsshTransport::Worker::upload(Completion<FileResult> done, UploadPlan plan) {
  if (auto error = ensureSftp()) {
    done(std::unexpected(UploadFileError{*error}));
    return;
  }
  auto uploader = std::make_shared<Uploader>(*this, std::move(plan), std::move(done));
  // Registered before start, so that the worker can advance it from the first request on. A
  // shared_ptr must already hold it, as start calls shared_from_this.
  addTransfer(uploader);
  uploader->start();
}

void LibsshTransport::Worker::download(Completion<VoidResult> done, DownloadPlan plan) {
  // The channel must be open first, as start sends a request straight away; a failure here leaves
  // no transfer behind.
  if (auto error = ensureSftp()) {
    done(std::unexpected(*error));
    return;
  }
  auto downloader = std::make_shared<Downloader>(*this, std::move(plan), std::move(done));
  addTransfer(downloader);
  downloader->start();
}

}  // namespace vesk
