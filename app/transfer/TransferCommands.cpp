// `vesk put` and `vesk get`.

#include "transfer/TransferCommands.hpp"

#include "common/Duration.hpp"
#include "common/Files.hpp"
#include "common/VisibleText.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vesk::app {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Collision = SFTPPath::Collision;
using TimePair =
    std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>;

// Gives back 1, the exit status, so that the commands can report and return in one statement.
int failed(TransferOutput& output, const std::string& reason) {
  output.err << "vesk: " << reason << '\n' << std::flush;
  return 1;
}

// Drops one leading "./" and passes both parts through visibleText(), since the path may hold
// names that came from the server.
std::string remoteShown(std::string_view host, std::string_view path) {
  if (path.starts_with("./")) path.remove_prefix(2);
  return visibleText(host) + ":" + visibleText(path);
}

std::string localShown(const fs::path& path) { return visibleText(path.string()); }

std::chrono::system_clock::time_point timeOf(const timespec& t) {
  using std::chrono::system_clock;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

timespec timespecOf(std::chrono::system_clock::time_point t) {
  // Whole seconds and the rest are split from one count: 1'500'000'000 ns becomes 1 s and
  // 500'000'000 ns.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return timespec{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
}

// A name from the server that can be one entry of a local directory.
bool plainName(std::string_view name) {
  // getTree() appends the name to a local directory. "..", or a name with a slash in it, would
  // lead out of that directory, and an absolute right-hand side of fs::path's operator/ replaces
  // the left one altogether.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

mode_t umaskNow() {
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A refused login or a wrong host key will not mend by waiting, so recover() stops at these
// instead of using up its time.
bool fatal(const TransportError& error) {
  return error.is<TransportError::AuthFailed>() || error.is<TransportError::AuthUnavailable>() ||
         error.is<TransportError::HostKeyMismatch>();
}

// One host's connection for a run: made again after a drop, within the give-up bound.
class Link {
 public:
  // `hosts` and `output` are kept as references and must outlive the link. No connection is made
  // here.
  Link(std::string host, const HostOptions& hosts, TransferOutput& output,
       std::chrono::milliseconds giveUpAfter)
      : host_(std::move(host)), hosts_(hosts), output_(output), giveUpAfter_(giveUpAfter) {}

  // Must succeed before remote(), transport() or retry() is used, since remote_ is null until
  // then. The result is the problem, so nullopt means connected.
  std::optional<std::string> open() {
    auto remote = RemoteHost::connect(host_, hosts_);
    if (!remote) return remote.error();
    remote_ = std::move(*remote);
    return std::nullopt;
  }
  const std::string& host() const { return host_; }
  RemoteHost& remote() { return *remote_; }
  LibsshTransport& transport() { return *remote_->transport(); }

  // Runs `attempt` (an operation returning std::expected) until it succeeds, fails while the
  // connection holds, or the connection cannot be made again within the bound; `interrupted`
  // runs before the person is told of a drop. After a give-up, giveUp() says why.
  template <class Attempt>
  auto retry(Attempt attempt, const std::function<void()>& interrupted = {}) {
    // `attempt` may run many times, so it must be repeatable and must ask for transport() itself
    // on each call rather than hold one from before a drop.
    for (;;) {
      auto result = attempt();
      // A failure on a connection that still holds belongs to the operation, such as a missing
      // file or a denied permission, and goes straight back to the caller.
      if (result || transport().isConnected()) return result;
      // Comes before recover() because that writes to the terminal, where a half-drawn bar may
      // still be on the line.
      if (interrupted) interrupted();
      // When the connection stays lost, the caller gets the error of the broken attempt; the
      // reason for stopping is kept apart in giveUp_.
      if (!recover(describe(result.error()))) return result;
    }
  }
  const std::string& giveUp() const { return giveUp_; }

 private:
  bool recover(const std::string& reason) {
    // The bound is counted anew for each drop, not for the whole run, so a long transfer can
    // survive several.
    const auto deadline = Clock::now() + giveUpAfter_;
    const auto bound = durationText(
        double(std::chrono::duration_cast<std::chrono::seconds>(giveUpAfter_).count()));
    // With a bound of 0 the person is not told of another try, because there is none.
    if (giveUpAfter_ <= std::chrono::milliseconds(0)) {
      giveUp_ = "not connecting again (--give-up-after 0)";
      return false;
    }
    output_.err << "vesk: lost the connection to " << quotedText(host_) << " (" << reason
                << "); connecting again for up to " << bound << '\n'
                << std::flush;
    // The waits double from 250 ms: 0.25, 0.5, 1, 2, 4, 8 and then 15 seconds each time.
    auto wait = std::chrono::milliseconds(250);
    std::string last = reason;
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) {
        giveUp_ = "gave up connecting again after " + bound + " (--give-up-after): " + last;
        return false;
      }
      // The last wait is cut to end at the deadline, so one more try is still made there before
      // giving up.
      std::this_thread::sleep_for(std::min<Clock::duration>(wait, deadline - now));
      wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(15));
      auto again = remote_->reconnect();
      if (again) {
        output_.err << "vesk: connected to " << quotedText(host_) << " again; resuming\n"
                    << std::flush;
        return true;
      }
      // Kept so that the give-up message names the latest failure and not only the one that cut
      // the connection.
      last = again.error().line;
      if (fatal(again.error().error)) {
        giveUp_ = last;
        return false;
      }
    }
  }

  std::string host_;
  const HostOptions& hosts_;
  TransferOutput& output_;
  std::chrono::milliseconds giveUpAfter_;
  std::unique_ptr<RemoteHost> remote_;
  std::string giveUp_;
};

// What one run of put or get does, file by file.
class Run {
 public:
  // Holds references only, so the link, the settings and the output must outlive the run. The
  // remote names it gathers hold for this link's host.
  Run(Link& link, const TransferSettings& settings, TransferOutput& output)
      : link_(link), settings_(settings), output_(output) {}

  // ---- put -------------------------------------------------------------------------------

  // The names in the remote directory `dir`, read once and kept up to date by the run.
  std::expected<SFTPPath::NameSet*, std::string> remoteNames(const std::string& dir) {
    // The pointer handed out goes into a std::map, whose elements stay where they are when others
    // are added. putTree() relies on this: it keeps its pointer while it adds the new directory's
    // own set.
    if (auto found = remoteNames_.find(dir); found != remoteNames_.end()) return &found->second;
    auto listed = link_.retry([&] { return link_.remote().run(link_.transport().list(dir)); });
    if (!listed) {
      return std::unexpected(remoteShown(link_.host(), dir) + ": " + describe(listed.error()) +
                             giveUpSuffix());
    }
    auto& names = remoteNames_[dir];
    // Set only after the listing succeeded, so a failed one leaves no empty set behind that would
    // look like an empty directory.
    for (const auto& entry : *listed) names.insert(entry.name());
    return &names;
  }

  // There are two layers to the result: the outer error means that the question failed, while an
  // empty optional inside means that nothing has that path.
  std::expected<std::optional<SFTPEntry>, std::string> remoteEntry(const std::string& path) {
    auto entry = link_.retry([&] { return link_.remote().run(link_.transport().stat(path)); });
    if (!entry) {
      return std::unexpected(remoteShown(link_.host(), path) + ": " + describe(entry.error()) +
                             giveUpSuffix());
    }
    return *entry;
  }

  // Sends the local file `local` to the remote `dest`, under the collision policy.
  std::optional<std::string> putFile(const fs::path& local, const std::string& dest) {
    // stat() follows links, so a link to a file is sent as the file it names, with that file's
    // size, bits and times.
    struct stat info{};
    if (::stat(local.c_str(), &info) != 0) return localShown(local) + ": " + std::strerror(errno);
    const std::string dir(SFTPPath::parent(dest));
    const std::string name(SFTPPath::lastComponent(dest));
    // A path without a directory part, such as "a.txt", lies in the starting directory, which is
    // listed as ".".
    auto names = remoteNames(dir.empty() ? "." : dir);
    if (!names) return names.error();
    // The choice is made against the names known to this run, including those it has added itself.
    // Two operands both called x.txt therefore collide under "skip" or "rename" even if the
    // directory was empty at the start.
    const auto resolved = SFTPPath::resolve(dest, **names, settings_.collision);
    const std::string shownName = local.filename().string();
    if (!resolved) {
      output_.out << visibleText(shownName) << ": skipped, " << remoteShown(link_.host(), dest)
                  << " exists\n";
      // A skipped file is no problem: nullopt lets the run go on and end with status 0.
      return std::nullopt;
    }
    LibsshTransport::FileOptions options{.resume = true};
    options.mode = info.st_mode & 0777;
    if (settings_.preserve) {
      options.exactMode = true;
      // A TimePair holds the modification time first and the access time second, the reverse of
      // the order futimens() takes.
      options.times.emplace(timeOf(info.st_mtim), timeOf(info.st_atim));
    } else if ((*names)->contains(std::string(SFTPPath::lastComponent(*resolved)))) {
      auto existing = remoteEntry(*resolved);
      if (!existing) return existing.error();
      if (*existing && (*existing)->kind == SFTPEntry::Kind::directory) {
        return remoteShown(link_.host(), *resolved) + " is a directory";
      }
      // An overwrite keeps the file's own bits, so it never widens them.
      if (*existing) {
        options.mode = (*existing)->mode & 07777;
        options.exactMode = true;
      }
    }
    // The view and `start` are captured by reference in the callbacks below, so they must live
    // until the last attempt has returned.
    ProgressView view(output_, shownName, std::uint64_t(info.st_size));
    LibsshTransport::TransferStart start;
    options.progress = [&](double fraction) {
      view.update(fraction);
      if (output_.observe) output_.observe(shownName, fraction);
    };
    options.onStart = [&](const LibsshTransport::TransferStart& s) {
      // Each attempt overwrites this, so after a reconnection `kept` tells of the last attempt. A
      // file cut halfway through this run is then checked below like one resumed from an earlier
      // run.
      start = s;
      if (s.restarted.empty()) return;
      view.abandon();
      output_.out << visibleText(shownName) << ": starting again, " << s.restarted << '\n'
                  << std::flush;
    };
    // Every attempt passes the same options with resume set, so the one after a reconnection can
    // go on from what was sent.
    auto sent = link_.retry(
        [&] { return link_.remote().run(link_.transport().sendFile(local, *resolved, options)); },
        [&] {
          view.abandon();
          view.restart();
        });
    if (!sent) {
      view.abandon();
      std::string reason = "put " + localShown(local) + ": " + describe(sent.error());
      // Only a transport error promises a part to resume; other failures give their own reason
      // alone.
      if (std::holds_alternative<TransportError>(sent.error())) {
        reason += giveUpSuffix() + "; the part sent stays beside " +
                  remoteShown(link_.host(), *resolved) + ", run the same command again to resume";
      }
      return reason;
    }
    (*names)->insert(std::string(SFTPPath::lastComponent(*resolved)));
    if (start.kept > 0) {
      // A resumed file is looked at once more: the whole of the local file must be there.
      auto placed = remoteEntry(*resolved);
      if (!placed) return placed.error();
      // The size is compared with the one read before sending. If 1000 bytes were expected and the
      // remote file has 900, or the file is gone, the put fails although the transfer reported
      // success.
      if (!*placed || (*placed)->size != std::uint64_t(info.st_size)) {
        view.abandon();
        return "put " + localShown(local) + ": after resuming, " +
               remoteShown(link_.host(), *resolved) + " does not hold the whole file (" +
               std::to_string(*placed ? (*placed)->size : 0) + " of " +
               std::to_string(info.st_size) + " bytes)";
      }
    }
    view.finish(" -> " + remoteShown(link_.host(), *resolved) + view.summary());
    return std::nullopt;
  }

  // Sends the local directory `local` as the remote `dest` (made, or merged into under
  // overwrite), everything below it too.
  std::optional<std::string> putTree(const fs::path& local, const std::string& dest) {
    struct stat info{};
    if (::stat(local.c_str(), &info) != 0) return localShown(local) + ": " + std::strerror(errno);
    const std::string dir(SFTPPath::parent(dest));
    auto names = remoteNames(dir.empty() ? "." : dir);
    if (!names) return names.error();
    // The policy applies to the directory as a whole: "skip" leaves out everything below it, and a
    // new name from "rename" carries through to every path below, since they are joined to
    // `target`.
    auto target = SFTPPath::resolve(dest, **names, settings_.collision);
    if (!target) {
      output_.out << localShown(local) << ": skipped, " << remoteShown(link_.host(), dest)
                  << " exists\n";
      return std::nullopt;
    }
    auto existing = remoteEntry(*target);
    if (!existing) return existing.error();
    const std::uint32_t mode = info.st_mode & 0777;
    if (!*existing) {
      auto made = link_.retry(
          [&] { return link_.remote().run(link_.transport().makeDirectory(*target, mode)); });
      if (!made) return "put " + localShown(local) + ": " + describe(made.error()) + giveUpSuffix();
      (*names)->insert(std::string(SFTPPath::lastComponent(*target)));
      // operator[] puts in an empty set, which saves a listing of the new directory when its first
      // file is sent.
      remoteNames_[*target];  // a new directory holds nothing yet
    } else if ((*existing)->kind != SFTPEntry::Kind::directory) {
      return remoteShown(link_.host(), *target) + " exists and is not a directory";
    }
    std::vector<fs::path> entries;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(local, error)) entries.push_back(item.path());
    if (error) return "cannot list " + localShown(local) + ": " + error.message();
    // A directory iterator gives no set order. Sorting makes every run go through the files in the
    // same order, so running again after a cut meets them as before.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      const auto to = SFTPPath::join(*target, entry.filename().string());
      // This status follows links, while symlink_status() below looks at the link itself. A link
      // to a file is sent as a file, a link to a directory is skipped, and a dangling link ends in
      // the last branch.
      const auto status = fs::status(entry, error);
      std::optional<std::string> problem;
      if (fs::is_symlink(fs::symlink_status(entry, error)) && fs::is_directory(status)) {
        // Followed, a link to a directory could lead round in a circle.
        output_.out << localShown(entry) << ": skipped, a symbolic link to a directory\n";
      } else if (fs::is_directory(status)) {
        problem = putTree(entry, to);
      } else if (fs::is_regular_file(status)) {
        problem = putFile(entry, to);
      } else {
        output_.out << localShown(entry) << ": skipped, not a regular file\n";
      }
      // The first problem ends the whole tree; what was sent before it stays. Skipped entries set
      // no problem.
      if (problem) return problem;
    }
    // Done after the contents, because each file made in the directory would change its
    // modification time again.
    if (settings_.preserve) {
      auto set = link_.retry([&] {
        return link_.remote().run(link_.transport().setAttributes(
            *target, mode, TimePair{timeOf(info.st_mtim), timeOf(info.st_atim)}));
      });
      if (!set) return "put " + localShown(local) + ": " + describe(set.error()) + giveUpSuffix();
    }
    return std::nullopt;
  }

  // ---- get -------------------------------------------------------------------------------

  // Fetches the remote file `path` to the local `dest`, under the collision policy.
  std::optional<std::string> getFile(const std::string& path, const SFTPEntry& entry,
                                     fs::path dest) {
    const std::string name(SFTPPath::lastComponent(path));
    const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
    std::error_code error;
    // A rename picks the same free name when the command is run again after a cut: the
    // destination is not there yet and the side file does not take the name.
    const auto status = fs::symlink_status(dest, error);
    std::optional<mode_t> keptMode;
    // The status is that of the name itself, so even a link that points nowhere counts as taken.
    if (fs::exists(status)) {
      switch (settings_.collision) {
        case Collision::skip:
          output_.out << visibleText(name) << ": skipped, " << localShown(dest) << " exists\n";
          return std::nullopt;
        case Collision::rename: {
          // Read from the disk for each file, so the files this run has already placed are among
          // the names.
          SFTPPath::NameSet names;
          for (const auto& item : fs::directory_iterator(dir, error)) {
            names.insert(item.path().filename().string());
          }
          if (error) return "cannot list " + localShown(dir) + ": " + error.message();
          dest = dir / SFTPPath::nextFreeName(dest.filename().string(), names);
          break;
        }
        case Collision::overwrite: {
          // Through a symbolic link to the file it names, as cp does.
          if (fs::is_symlink(status)) dest = fs::weakly_canonical(dest, error);
          struct stat info{};
          if (::stat(dest.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) return localShown(dest) + " is a directory";
            // The finished file arrives by a rename and is a new file, so the old one's bits must
            // be remembered now to be given to it later.
            keptMode = info.st_mode & 07777;
          }
          break;
        }
      }
    }

    // The name must match the one that fetchFile() writes for the same `dest`. It is built only
    // here, after a rename or a link has settled what `dest` is. Being in the same directory, it
    // can be renamed over `dest` in one step.
    const fs::path side = dest.string() + std::string(SFTPPath::partSuffix);
    ProgressView view(output_, name, entry.size);
    LibsshTransport::TransferStart start;
    LibsshTransport::FileOptions options{.resume = true};
    options.progress = [&](double fraction) {
      view.update(fraction);
      if (output_.observe) output_.observe(name, fraction);
    };
    options.onStart = [&](const LibsshTransport::TransferStart& s) {
      // Holds the size, bits and times reported for the latest attempt; the checks and the mode
      // below use these rather than the older `entry`.
      start = s;
      if (s.restarted.empty()) return;
      view.abandon();
      output_.out << visibleText(name) << ": starting again, " << s.restarted << '\n' << std::flush;
    };
    auto fetched = link_.retry(
        [&] { return link_.remote().run(link_.transport().fetchFile(path, dest, options)); },
        [&] {
          view.abandon();
          view.restart();
        });
    if (!fetched) {
      view.abandon();
      std::string reason = "get " + remoteShown(link_.host(), path) + ": " +
                           describe(fetched.error()) + giveUpSuffix();
      // A side file with nothing in it is no part worth keeping.
      if (struct stat info{}; ::lstat(side.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        if (info.st_size > 0) {
          reason += "; the part fetched is in " + localShown(side) +
                    ", run the same command again to resume";
        } else {
          ::unlink(side.c_str());
        }
      }
      return reason;
    }
    // A size that differs leaves the side file where it is and `dest` untouched, because the move
    // into place comes later.
    if (start.kept > 0) {
      // A resumed file is looked at once more: the whole of the remote file must be here.
      struct stat info{};
      if (::stat(side.c_str(), &info) != 0 || std::uint64_t(info.st_size) != start.size) {
        view.abandon();
        return "get " + remoteShown(link_.host(), path) + ": after resuming, " + localShown(side) +
               " does not hold the whole file (" + std::to_string(info.st_size) + " of " +
               std::to_string(start.size) + " bytes)";
      }
    }
    // A new file gets the remote bits less the umask, as scp; -p keeps them exactly; an
    // existing file keeps its own.
    mode_t mode = (start.mode & 0777) & ~umaskNow();
    // With remote bits 0664 and umask 022, a new file gets 0644 and -p gives 0664. Over an
    // existing file of 0600, the result without -p is 0600.
    if (settings_.preserve) {
      mode = start.mode & 0777;
    } else if (keptMode) {
      mode = *keptMode;
    }
    std::optional<TimePair> times;
    // Without a modification time from the server no times are set. If only the access time is
    // missing, the modification time stands in for it.
    if (settings_.preserve && start.mtime) {
      times.emplace(*start.mtime, start.atime.value_or(*start.mtime));
    }
    // The value returned is the problem, so `placed` being set means that the move failed.
    if (auto placed = moveIntoPlace(side, dest, mode, times); placed) {
      view.abandon();
      return *placed;
    }
    view.finish(" -> " + localShown(dest) + view.summary());
    return std::nullopt;
  }

  // Fetches the remote directory `path` as the local `dest` (made, or merged into under
  // overwrite), everything below it too; names that cannot be local names are skipped.
  std::optional<std::string> getTree(const std::string& path, const SFTPEntry& entry,
                                     fs::path dest) {
    std::error_code error;
    // The same policy as in getFile(), but applied once to the directory. Under "overwrite" the
    // entries inside then meet the policy one by one.
    if (fs::exists(fs::symlink_status(dest, error))) {
      const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
      switch (settings_.collision) {
        case Collision::skip:
          output_.out << remoteShown(link_.host(), path) << ": skipped, " << localShown(dest)
                      << " exists\n";
          return std::nullopt;
        case Collision::rename: {
          SFTPPath::NameSet names;
          for (const auto& item : fs::directory_iterator(dir, error)) {
            names.insert(item.path().filename().string());
          }
          dest = dir / SFTPPath::nextFreeName(dest.filename().string(), names);
          break;
        }
        case Collision::overwrite:
          // is_directory() follows links, so a local link to a directory is merged into and not
          // refused.
          if (!fs::is_directory(dest, error)) {
            return localShown(dest) + " exists and is not a directory";
          }
          break;
      }
    }
    // Reached with a free name or, under "overwrite", with a directory already there, which is
    // kept with its bits. mkdir() cuts the remote bits by the umask.
    if (!fs::exists(dest, error) && ::mkdir(dest.c_str(), entry.mode & 0777) != 0) {
      return "cannot make " + localShown(dest) + ": " + std::strerror(errno);
    }
    auto listed = link_.retry([&] { return link_.remote().run(link_.transport().list(path)); });
    if (!listed) {
      return "get " + remoteShown(link_.host(), path) + ": " + describe(listed.error()) +
             giveUpSuffix();
    }
    auto entries = std::move(*listed);
    // The server may list in any order; sorting by path makes the order the same from run to run.
    std::sort(entries.begin(), entries.end(),
              [](const SFTPEntry& a, const SFTPEntry& b) { return a.path < b.path; });
    for (const auto& item : entries) {
      const auto name = item.name();
      if (!plainName(name)) {
        output_.out << remoteShown(link_.host(), item.path)
                    << ": skipped, not a name a local file can have\n";
        // A name that cannot be used costs only that entry; the rest of the directory is still
        // fetched.
        continue;
      }
      std::optional<std::string> problem;
      switch (item.kind) {
        case SFTPEntry::Kind::directory:
          problem = getTree(item.path, item, dest / name);
          break;
        case SFTPEntry::Kind::file:
          problem = getFile(item.path, item, dest / name);
          break;
        // Inside a tree links are not followed at all. One given directly as an operand is
        // different: getCommand() passes it to getFile().
        case SFTPEntry::Kind::symlink:
          output_.out << remoteShown(link_.host(), item.path) << ": skipped, a symbolic link\n";
          break;
      }
      if (problem) return problem;
    }
    // Comes after the entries, since each file placed in the directory changes its modification
    // time.
    if (settings_.preserve) {
      ::chmod(dest.c_str(), entry.mode & 0777);
      if (entry.mtime) {
        // The modification time fills both places, access first and modification second.
        const timespec times[2] = {timespecOf(*entry.mtime), timespecOf(*entry.mtime)};
        ::utimensat(AT_FDCWD, dest.c_str(), times, 0);
      }
    }
    return std::nullopt;
  }

 private:
  // Empty unless the link has given up, so an error on a live connection is shown without it.
  std::string giveUpSuffix() const { return link_.giveUp().empty() ? "" : "; " + link_.giveUp(); }

  // Gives the complete side file its mode (and times) and renames it over `dest`.
  static std::optional<std::string> moveIntoPlace(const fs::path& side, const fs::path& dest,
                                                  mode_t mode,
                                                  const std::optional<TimePair>& times) {
    // Mode and times are set through the descriptor before the rename, so `dest` never appears
    // with the wrong ones. O_NOFOLLOW refuses a link in place of the side file, and reading is
    // enough for fchmod() and futimens() by the owner.
    const int fd = ::open(side.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fchmod(fd, mode & 07777) != 0) {
      // Saved first, because close() may change errno before the message is built.
      const int code = errno;
      if (fd >= 0) ::close(fd);
      return "cannot set the mode of " + localShown(side) + ": " + std::strerror(code);
    }
    if (times) {
      // futimens() takes the access time first, so the pair is turned round here.
      const timespec both[2] = {timespecOf(times->second), timespecOf(times->first)};
      if (::futimens(fd, both) != 0) {
        const int code = errno;
        ::close(fd);
        return "cannot set the times of " + localShown(side) + ": " + std::strerror(code);
      }
    }
    ::close(fd);
    if (::rename(side.c_str(), dest.c_str()) != 0) {
      return "cannot replace " + localShown(dest) + " with " + localShown(side) + ": " +
             std::strerror(errno);
    }
    // Follows the rename because it is the directory's entry that has just changed; "." stands for
    // a bare file name.
    syncDirectory(dest.has_parent_path() ? dest.parent_path() : fs::path("."));
    return std::nullopt;
  }

  Link& link_;
  const TransferSettings& settings_;
  TransferOutput& output_;
  std::map<std::string, SFTPPath::NameSet> remoteNames_;
};

}  // namespace

// Splits "me@web1:a.txt" into the host "me@web1" and the path "a.txt". User and port stay in the
// host text. nullopt means that the text names no remote place, which getCommand's caller uses to
// tell a local DEST from a source.
std::optional<RemotePlace> parseRemotePlace(std::string_view text) {
  std::size_t at = text.find('@');
  const std::size_t firstColon = text.find(':');
  // An "@" after the first colon belongs to the path: "web1:b@c" has the host "web1" and the path
  // "b@c".
  if (at == std::string_view::npos || (firstColon != std::string_view::npos && at > firstColon)) {
    at = 0;
  } else {
    ++at;
  }
  std::size_t hostEnd = 0;
  // The colons inside brackets are part of the address, so the search starts after the "]":
  // "[::1]:f" gives the host "[::1]" and the path "f".
  if (text.substr(at).starts_with('[')) {
    const auto close = text.find(']', at);
    if (close == std::string_view::npos) return std::nullopt;
    hostEnd = close + 1;
  } else {
    hostEnd = text.find(':', at);
  }
  // Refuses text without a colon after the host, such as "notes.txt", and an empty host, as in
  // ":f" or "me@:f".
  if (hostEnd == std::string_view::npos || hostEnd >= text.size() || text[hostEnd] != ':' ||
      hostEnd == at) {
    return std::nullopt;
  }
  // A port: digits up to a second colon.
  const auto portEnd = text.find(':', hostEnd + 1);
  // "web1:2222:/srv/x" has the host "web1:2222" and the path "/srv/x", while "web1:22" has no
  // second colon and means a file called "22". A file called "12:x" can be reached as
  // "web1:./12:x", because "./12" is not all digits.
  if (portEnd != std::string_view::npos && portEnd > hostEnd + 1) {
    const auto digits = text.substr(hostEnd + 1, portEnd - hostEnd - 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      hostEnd = portEnd;
    }
  }
  return RemotePlace{std::string(text.substr(0, hostEnd)), std::string(text.substr(hostEnd + 1))};
}

// No shell takes part to expand "~", and a relative path starts from the home directory, so "~/a"
// becomes "a" and the bare home becomes ".". Other forms, such as "~bob/a", are passed on as they
// are.
std::string sftpPath(std::string_view path) {
  if (path.empty() || path == "~" || path == "~/") return ".";
  if (path.starts_with("~/")) return std::string(path.substr(2));
  return std::string(path);
}

int putCommand(const PutOptions& options, const HostOptions& hosts, TransferOutput& output) {
  const auto place = parseRemotePlace(options.target);
  if (!place) return failed(output, quotedText(options.target) + " is not HOST:PATH");
  if (options.files.empty()) return failed(output, "put: no files to send");
  // All operands are looked at before the connection is made, so a mistyped last one fails before
  // anything is sent.
  for (const auto& file : options.files) {
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0) {
      return failed(output, localShown(file) + ": " + std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode) && !options.settings.recursive) {
      return failed(output, localShown(file) + " is a directory (put -r sends directories)");
    }
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
      return failed(output, localShown(file) + " is not a regular file");
    }
  }

  Link link(place->host, hosts, output, options.settings.giveUpAfter);
  if (auto problem = link.open()) return failed(output, *problem);
  Run run(link, options.settings, output);
  const std::string target = sftpPath(place->path);
  auto entry = run.remoteEntry(target);
  if (!entry) return failed(output, entry.error());
  // A link counts as a directory only until the next step, which settles it by trying to list it:
  // if that fails, it is treated as a file's name.
  bool intoDirectory = *entry && (*entry)->kind != SFTPEntry::Kind::file;
  if (*entry && (*entry)->kind == SFTPEntry::Kind::symlink) {
    // A link to a directory counts as the directory, as for scp.
    intoDirectory = link.remote().run(link.transport().list(target)).has_value();
  }
  // Several files under one name would replace each other, so they need a directory.
  if (!intoDirectory && options.files.size() > 1) {
    return failed(output, remoteShown(place->host, target) +
                              (*entry ? " is not a directory" : ": no such directory"));
  }
  if (!intoDirectory && !*entry) {
    // A new name: its directory must be there.
    const std::string parent(SFTPPath::parent(target));
    auto dir = run.remoteEntry(parent.empty() ? "." : parent);
    if (!dir) return failed(output, dir.error());
    if (!*dir) return failed(output, remoteShown(place->host, parent) + ": no such directory");
  }
  for (const auto& file : options.files) {
    // Into a directory the operand keeps its own name; otherwise `target` is the new name itself.
    const auto dest =
        intoDirectory ? SFTPPath::uploadDestination(target, file.filename().string()) : target;
    // is_directory() follows links, so an operand that links to a directory is sent as a tree,
    // though such links further down are skipped. The first problem ends the command, and files
    // already sent stay.
    const auto problem = fs::is_directory(file) ? run.putTree(file, dest) : run.putFile(file, dest);
    if (problem) return failed(output, *problem);
  }
  return 0;
}

int getCommand(const GetOptions& options, const HostOptions& hosts, TransferOutput& output) {
  if (options.sources.empty()) return failed(output, "get: no files to fetch");
  std::vector<RemotePlace> places;
  // Every source is parsed before the first connection, so a malformed one stops the command
  // before anything is fetched.
  for (const auto& source : options.sources) {
    const auto place = parseRemotePlace(source);
    if (!place) return failed(output, quotedText(source) + " is not HOST:PATH");
    places.push_back(*place);
  }
  const fs::path destination = options.destination.value_or(".");
  std::error_code error;
  const bool intoDirectory = fs::is_directory(destination, error);
  if (!intoDirectory && places.size() > 1) {
    return failed(output, localShown(destination) + " is not a directory");
  }
  // A single source may give its file a new name, but the directory around that name must exist
  // already.
  if (!intoDirectory) {
    const fs::path dir = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    if (!fs::is_directory(dir, error)) {
      return failed(output, localShown(dir) + ": no such directory");
    }
  }

  std::unique_ptr<Link> link;
  for (const auto& place : places) {
    // Neighbouring sources with the same host text share one connection. For a:x a:y b:z a:w three
    // are opened, one for a, one for b and one for a again; the old one is closed before the next
    // is opened.
    if (!link || link->host() != place.host) {
      link.reset();
      link = std::make_unique<Link>(place.host, hosts, output, options.settings.giveUpAfter);
      if (auto problem = link->open()) return failed(output, *problem);
    }
    // Made anew for each source because it refers to the current link, which the next round may
    // destroy.
    Run run(*link, options.settings, output);
    const std::string path = sftpPath(place.path);
    auto entry = run.remoteEntry(path);
    if (!entry) return failed(output, entry.error());
    if (!*entry) return failed(output, remoteShown(place.host, path) + ": no such file");
    const std::string name(SFTPPath::lastComponent(path));
    const fs::path dest = intoDirectory ? destination / name : destination;
    std::optional<std::string> problem;
    if ((*entry)->kind == SFTPEntry::Kind::directory) {
      if (!options.settings.recursive) {
        return failed(
            output, remoteShown(place.host, path) + " is a directory (get -r fetches directories)");
      }
      problem = run.getTree(path, **entry, dest);
    } else {
      // Anything that is not a directory comes here, a link included.
      problem = run.getFile(path, **entry, dest);
    }
    if (problem) return failed(output, *problem);
  }
  return 0;
}

void addTransferCommands(CLI::App& app, int& status) {
  struct Args {
    std::vector<std::string> operands;
    LoginOptions login = defaultLoginOptions();
    std::string collision = "overwrite";
    std::string giveUpAfter = "5m";
    bool recursive = false;
    bool preserve = false;
  };
  // The callbacks run after this function has returned, so they share ownership of the values the
  // parser fills in. `status` is held by reference and must still exist when parsing ends.
  auto args = std::make_shared<Args>();
  const auto run = [args](auto command) {
    HostOptions hosts = defaultHostOptions();
    // Replaces only the login part of the defaults; the other host options keep their values.
    static_cast<LoginOptions&>(hosts) = args->login;
    winsize size{};
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    // A terminal that reports 0 columns, or none at all, counts as 80 wide.
    const int width = terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                          ? size.ws_col
                          : 80;
    TransferOutput output{std::cout, std::cerr, terminal, width, {}};
    TransferSettings settings;
    settings.collision = args->collision == "skip"     ? Collision::skip
                         : args->collision == "rename" ? Collision::rename
                                                       : Collision::overwrite;
    settings.recursive = args->recursive;
    settings.preserve = args->preserve;
    // parseDuration() has a value here: the option's check lets through only text that it accepts,
    // and the default "5m" is such text.
    settings.giveUpAfter = *parseDuration(args->giveUpAfter);
    return command(hosts, settings, output);
  };
  const auto shared = [args](CLI::App& command) {
    command
        .add_option("--on-collision", args->collision,
                    "When a name is taken: overwrite it (default, as scp), skip the file, or "
                    "rename the new one to \"name (1).ext\"")
        ->type_name("overwrite|skip|rename")
        ->check(CLI::IsMember({"overwrite", "skip", "rename"}, CLI::ignore_case).description(""))
        ->transform([](std::string value) {
          // The check ignores case, but the comparisons in `run` do not, so "Skip" must become
          // "skip". The unsigned char is needed because tolower() is undefined for negative
          // values.
          std::transform(value.begin(), value.end(), value.begin(),
                         [](unsigned char c) { return char(std::tolower(c)); });
          return value;
        });
    command.add_flag("-r,--recursive", args->recursive, "Directories too, with all they hold");
    command.add_flag("-p,--preserve", args->preserve,
                     "Keep permission bits and modification and access times exactly (without "
                     "it a new file gets the source's bits less the umask, and an existing "
                     "one keeps its own)");
    command
        .add_option("--give-up-after", args->giveUpAfter,
                    "How long a lost connection is made again and the transfer resumed before "
                    "vesk gives up (default 5m; 0: not at all)")
        ->type_name("DURATION")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
              // For a CLI11 validator an empty string means accepted; any other text is the error
              // shown.
              return parseDuration(value) ? "" : "not a duration such as 90s, 5m or 1h30m";
            },
            ""));
    addLoginOptions(command, args->login, LoginOptionSet::all, "-P,--port");
  };

  auto* put = app.add_subcommand(
      "put",
      "Send files (-r: directories) to a host over SFTP, into HOST:PATH when it is a "
      "directory, else (one file) under that name. A cut transfer resumes when the command is "
      "run again. HOST is a saved host, an ~/.ssh/config alias or [user@]host[:port].");
  // One list, so options may follow the operands; the last operand is the target.
  put->add_option("FILE... HOST:PATH", args->operands,
                  "Local files to send, then where they go (HOST: alone is your home)")
      ->required()
      ->expected(2, -1);
  shared(*put);
  put->final_callback([args, run, &status] {
    status = run(
        [&](const HostOptions& hosts, const TransferSettings& settings, TransferOutput& output) {
          PutOptions options;
          // At least two operands are required above, so there is a last one to take as the target
          // and at least one file before it.
          options.files.assign(args->operands.begin(), args->operands.end() - 1);
          options.target = args->operands.back();
          options.settings = settings;
          return putCommand(options, hosts, output);
        });
  });

  auto* get = app.add_subcommand(
      "get",
      "Fetch files (-r: directories) from a host over SFTP into DEST (default: here). A cut "
      "transfer resumes when the command is run again. HOST is a saved host, an ~/.ssh/config "
      "alias or [user@]host[:port].");
  get->add_option("HOST:PATH... [DEST]", args->operands,
                  "The remote files (relative: from your home), then a local directory or "
                  "(for one file) a name")
      ->required()
      ->expected(1, -1);
  shared(*get);
  get->final_callback([args, run, &status] {
    status = run(
        [&](const HostOptions& hosts, const TransferSettings& settings, TransferOutput& output) {
          GetOptions options;
          options.sources = args->operands;
          // The last operand is DEST unless it names a remote file too.
          if (options.sources.size() > 1 && !parseRemotePlace(options.sources.back())) {
            // "get web1:a out" fetches into "out", while "get web1:a web1:b" has two sources and
            // the default destination. A lone operand is always a source.
            options.destination = options.sources.back();
            options.sources.pop_back();
          }
          options.settings = settings;
          return getCommand(options, hosts, output);
        });
  });
}

}  // namespace vesk::app
