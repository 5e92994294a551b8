// `vesk put` and `vesk get`.

#include "transfer/TransferCommands.hpp"

#include "common/Files.hpp"
#include "common/VisibleText.hpp"
#include "hosts/HostsFile.hpp"
#include <vesk/core/PathComponents.hpp>
#include <vesk/core/TransferCoordinator.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::app {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string sizeText(double bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char buffer[32];
  if (unit == 0) {
    std::snprintf(buffer, sizeof buffer, "%.0f %s", bytes, units[unit]);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f %s", bytes, units[unit]);
  }
  return buffer;
}

std::string durationText(double seconds) {
  const auto total = static_cast<long long>(std::llround(std::max(0.0, seconds)));
  char buffer[32];
  if (total >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", total / 60, total % 60);
  }
  return buffer;
}

// Cuts visible text to `columns` characters (UTF-8 sequences counted once), marking the cut.
std::string fitted(std::string text, std::size_t columns) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++count > columns) {
      text.resize(i);
      // Room for the ellipsis: drop the last character kept.
      while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
        text.pop_back();
      }
      if (!text.empty()) text.pop_back();
      return text + "\u2026";
    }
  }
  return text;
}

// One file's progress: a bar redrawn in place on a terminal, at most every 100 ms, and a
// final line either way.
class ProgressView {
 public:
  ProgressView(TransferOutput& output, std::string name, std::uint64_t total)
      : output_(output), name_(visibleText(name)), total_(total), started_(Clock::now()) {}

  void update(double fraction) {
    const auto now = Clock::now();
    const double bytes = std::clamp(fraction, 0.0, 1.0) * double(total_);
    if (!baseline_ && fraction > 0) {
      // A resumed transfer jumps to the part already there; the rate counts from it.
      baseline_ = bytes;
      started_ = now;
    }
    bytes_ = bytes;
    if (!output_.terminal || (now - lastDraw_ < std::chrono::milliseconds(100) && fraction < 1)) {
      return;
    }
    lastDraw_ = now;
    drawn_ = true;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double rate = seconds > 0 ? (bytes_ - baseline_.value_or(bytes_)) / seconds : 0;
    std::string tail = "  " + std::to_string(int(fraction * 100)) + "%  " + sizeText(bytes_) +
                       " / " + sizeText(double(total_)) + "  " + sizeText(rate) + "/s";
    if (rate > 0 && fraction < 1) {
      tail += "  " + durationText((double(total_) - bytes_) / rate) + " left";
    }
    constexpr std::size_t barWidth = 20;
    const auto filled = std::size_t(std::clamp(fraction, 0.0, 1.0) * barWidth);
    const std::string bar =
        " [" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]";
    const auto room = std::max<std::ptrdiff_t>(
        8, std::ptrdiff_t(output_.width) - std::ptrdiff_t(bar.size() + tail.size()) - 1);
    output_.out << '\r' << fitted(name_, std::size_t(room)) << bar << tail << "\x1b[K"
                << std::flush;
  }

  // Replaces the bar with the file's final line, or ends it before an error is reported.
  void finish(const std::string& what) {
    if (drawn_) output_.out << "\r\x1b[K";
    output_.out << name_ << what << '\n' << std::flush;
    drawn_ = false;
  }
  void abandon() {
    if (drawn_) output_.out << '\n' << std::flush;
    drawn_ = false;
  }

  // "  1.2 MiB in 0:03 (400.0 KiB/s)": what this run moved and how fast.
  std::string summary() const {
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    const double moved = bytes_ - baseline_.value_or(0);
    std::string text = "  " + sizeText(double(total_)) + " in " + durationText(seconds);
    if (seconds > 0 && moved > 0) text += " (" + sizeText(moved / seconds) + "/s)";
    return text;
  }

 private:
  TransferOutput& output_;
  std::string name_;
  std::uint64_t total_;
  Clock::time_point started_;
  Clock::time_point lastDraw_{};
  std::optional<double> baseline_;
  double bytes_ = 0;
  bool drawn_ = false;
};

int failed(TransferOutput& output, const std::string& reason) {
  output.err << "vesk: " << reason << '\n' << std::flush;
  return 1;
}

std::string remoteShown(const RemotePlace& place, std::string_view path) {
  std::string_view p = path;
  if (p.starts_with("./")) p.remove_prefix(2);
  return visibleText(place.host) + ":" + visibleText(p);
}

std::string localShown(const fs::path& path) { return visibleText(path.string()); }

}  // namespace

std::optional<RemotePlace> parseRemotePlace(std::string_view text) {
  std::size_t at = text.find('@');
  const std::size_t firstColon = text.find(':');
  if (at == std::string_view::npos || (firstColon != std::string_view::npos && at > firstColon)) {
    at = 0;
  } else {
    ++at;
  }
  std::size_t hostEnd = 0;
  if (text.substr(at).starts_with('[')) {
    const auto close = text.find(']', at);
    if (close == std::string_view::npos) return std::nullopt;
    hostEnd = close + 1;
  } else {
    hostEnd = text.find(':', at);
  }
  if (hostEnd == std::string_view::npos || hostEnd >= text.size() || text[hostEnd] != ':' ||
      hostEnd == at) {
    return std::nullopt;
  }
  // A port: digits up to a second colon.
  const auto portEnd = text.find(':', hostEnd + 1);
  if (portEnd != std::string_view::npos && portEnd > hostEnd + 1) {
    const auto digits = text.substr(hostEnd + 1, portEnd - hostEnd - 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      hostEnd = portEnd;
    }
  }
  return RemotePlace{std::string(text.substr(0, hostEnd)), std::string(text.substr(hostEnd + 1))};
}

std::string sftpPath(std::string_view path) {
  if (path.empty() || path == "~" || path == "~/") return ".";
  if (path.starts_with("~/")) return std::string(path.substr(2));
  return std::string(path);
}

namespace {

// Gives the complete side file the mode of the file it replaces (a new file: 0666 less the
// umask) and renames it over `dest`.
std::expected<void, std::string> moveIntoPlace(const fs::path& side, const fs::path& dest) {
  mode_t mode = newFileMode();
  if (struct stat info{}; ::stat(dest.c_str(), &info) == 0) mode = info.st_mode & 07777;
  const int fd = ::open(side.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 || ::fchmod(fd, mode) != 0) {
    const int code = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected("cannot set the mode of " + localShown(side) + ": " +
                           std::strerror(code));
  }
  ::close(fd);
  if (::rename(side.c_str(), dest.c_str()) != 0) {
    return std::unexpected("cannot replace " + localShown(dest) + " with " + localShown(side) +
                           ": " + std::strerror(errno));
  }
  syncDirectory(dest.has_parent_path() ? dest.parent_path() : fs::path("."));
  return {};
}

}  // namespace

int putCommand(const PutOptions& options, const HostOptions& hosts, TransferOutput& output) {
  const auto place = parseRemotePlace(options.target);
  if (!place) {
    return failed(output, quotedText(options.target) + " is not HOST:DIR");
  }
  if (options.files.empty()) return failed(output, "put: no files to send");
  std::vector<std::uint64_t> sizes;
  for (const auto& file : options.files) {
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0) {
      return failed(output, localShown(file) + ": " + std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) {
      return failed(output, localShown(file) + " is a directory (put sends files)");
    }
    if (!S_ISREG(info.st_mode)) return failed(output, localShown(file) + " is not a regular file");
    sizes.push_back(std::uint64_t(info.st_size));
  }

  auto remote = RemoteHost::connect(place->host, hosts);
  if (!remote) return failed(output, remote.error());
  const std::string dir = sftpPath(place->path);
  const auto& transport = (*remote)->transport();
  const auto entry = (*remote)->run(transport->stat(dir));
  if (!entry) return failed(output, remoteShown(*place, dir) + ": " + describe(entry.error()));
  if (!*entry) return failed(output, remoteShown(*place, dir) + ": no such directory");
  if ((*entry)->kind == SFTPEntry::Kind::file) {
    return failed(output, remoteShown(*place, dir) + " is not a directory");
  }

  TransferCoordinator coordinator(transport);
  for (std::size_t i = 0; i < options.files.size(); ++i) {
    const auto& file = options.files[i];
    ProgressView view(output, file.filename().string(), sizes[i]);
    auto progress = [&](std::string_view name, double fraction) {
      view.update(fraction);
      if (output.observe) output.observe(name, fraction);
    };
    auto sent = (*remote)->run(
        coordinator.upload(std::vector<fs::path>{file}, dir, options.collision, progress));
    if (!sent) {
      view.abandon();
      std::string reason = "put " + localShown(file) + ": " + describe(sent.error());
      if (std::holds_alternative<TransportError>(sent.error())) {
        reason += "; run the same command again to resume";
      }
      return failed(output, reason);
    }
    const auto& result = sent->front();
    if (!result.remotePath) {
      view.finish(": skipped, " +
                  remoteShown(*place, SFTPPath::uploadDestination(dir, file.filename().string())) +
                  " exists");
    } else {
      view.finish(" -> " + remoteShown(*place, *result.remotePath) + view.summary());
    }
  }
  return 0;
}

int getCommand(const GetOptions& options, const HostOptions& hosts, TransferOutput& output) {
  const auto place = parseRemotePlace(options.source);
  if (!place) return failed(output, quotedText(options.source) + " is not HOST:PATH");
  const std::string path = sftpPath(place->path);

  auto remote = RemoteHost::connect(place->host, hosts);
  if (!remote) return failed(output, remote.error());
  const auto& transport = (*remote)->transport();
  const auto entry = (*remote)->run(transport->stat(path));
  if (!entry) return failed(output, remoteShown(*place, path) + ": " + describe(entry.error()));
  if (!*entry) return failed(output, remoteShown(*place, path) + ": no such file");
  if ((*entry)->kind == SFTPEntry::Kind::directory) {
    return failed(output, remoteShown(*place, path) + " is a directory (get fetches one file)");
  }

  const std::string name(SFTPPath::lastComponent(path));
  fs::path dest = options.destination.value_or(".");
  std::error_code error;
  if (fs::is_directory(dest, error)) dest /= name;
  const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  if (!fs::is_directory(dir, error)) return failed(output, localShown(dir) + ": no such directory");

  // A rename picks the same free name when the command is run again after a cut: the
  // destination is not there yet and the side file does not take the name.
  const auto status = fs::symlink_status(dest, error);
  if (fs::exists(status)) {
    switch (options.collision) {
      case SFTPPath::Collision::skip:
        output.out << visibleText(name) << ": skipped, " << localShown(dest) << " exists\n";
        return 0;
      case SFTPPath::Collision::rename: {
        SFTPPath::NameSet names;
        for (const auto& item : fs::directory_iterator(dir, error)) {
          names.insert(item.path().filename().string());
        }
        if (error) return failed(output, "cannot list " + localShown(dir) + ": " + error.message());
        dest = dir / SFTPPath::nextFreeName(dest.filename().string(), names);
        break;
      }
      case SFTPPath::Collision::overwrite: {
        // Through a symbolic link to the file it names, as cp does.
        if (fs::is_symlink(status)) dest = fs::weakly_canonical(dest, error);
        struct stat info{};
        if (::stat(dest.c_str(), &info) == 0) {
          if (S_ISDIR(info.st_mode)) return failed(output, localShown(dest) + " is a directory");
        }
        break;
      }
    }
  }

  // Resumed always: the side file beside DEST is what a cut run of this command left.
  const fs::path side = dest.string() + std::string(SFTPPath::partSuffix);
  ProgressView view(output, name, (*entry)->size);
  auto fetched = (*remote)->run(transport->downloadFile(path, dest, true, [&](double fraction) {
    view.update(fraction);
    if (output.observe) output.observe(name, fraction);
  }));
  if (!fetched) {
    view.abandon();
    std::string reason = "get " + remoteShown(*place, path) + ": " + describe(fetched.error());
    // A side file with nothing in it is no part worth keeping.
    if (struct stat info{}; ::lstat(side.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (info.st_size > 0) {
        reason += "; the part fetched is in " + localShown(side) +
                  ", run the same command again to resume";
      } else {
        ::unlink(side.c_str());
      }
    }
    return failed(output, reason);
  }
  if (auto placed = moveIntoPlace(side, dest); !placed) {
    view.abandon();
    return failed(output, placed.error());
  }
  view.finish(" -> " + localShown(dest) + view.summary());
  return 0;
}

void addTransferCommands(CLI::App& app, int& status) {
  struct Args {
    std::vector<std::string> files;
    std::string source;
    std::string destination;
    LoginOptions login = defaultLoginOptions();
    SFTPPath::Collision collision = SFTPPath::Collision::rename;
  };
  auto args = std::make_shared<Args>();
  const std::map<std::string, SFTPPath::Collision> policies{
      {"overwrite", SFTPPath::Collision::overwrite},
      {"skip", SFTPPath::Collision::skip},
      {"rename", SFTPPath::Collision::rename}};
  const char* collisionHelp =
      "When the name is taken: overwrite it, skip the file, or rename to \"name (1).ext\"";

  const auto run = [args](auto command) {
    HostOptions hosts = defaultHostOptions();
    static_cast<LoginOptions&>(hosts) = args->login;
    winsize size{};
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    const int width = terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                          ? size.ws_col
                          : 80;
    TransferOutput output{std::cout, std::cerr, terminal, width, {}};
    return command(hosts, output);
  };

  auto* put = app.add_subcommand(
      "put",
      "Send files into a directory on a host over SFTP; run it again to resume a cut transfer. "
      "HOST is a saved host, an ~/.ssh/config alias or [user@]host[:port].");
  // One list, so options may follow the operands; the last operand is the target.
  put->add_option("FILE... HOST:DIR", args->files,
                  "Local files to send, then where they go (HOST: alone is your home)")
      ->required()
      ->expected(2, -1);
  put->add_option("--on-collision", args->collision, collisionHelp)
      ->transform(CLI::CheckedTransformer(policies, CLI::ignore_case))
      ->default_str("rename");
  addLoginOptions(*put, args->login);
  put->final_callback([args, run, &status] {
    status = run([&](const HostOptions& hosts, TransferOutput& output) {
      PutOptions options;
      options.files.assign(args->files.begin(), args->files.end() - 1);
      options.target = args->files.back();
      options.collision = args->collision;
      return putCommand(options, hosts, output);
    });
  });

  auto* get = app.add_subcommand(
      "get",
      "Fetch a file from a host over SFTP. HOST is a saved host, an ~/.ssh/config alias or "
      "[user@]host[:port].");
  get->add_option("HOST:PATH", args->source, "The remote file (relative: from your home)")
      ->required();
  get->add_option("DEST", args->destination, "A local directory or file name (default: here)");
  get->add_option("--on-collision", args->collision, collisionHelp)
      ->transform(CLI::CheckedTransformer(policies, CLI::ignore_case))
      ->default_str("rename");
  addLoginOptions(*get, args->login);
  get->final_callback([args, run, &status] {
    status = run([&](const HostOptions& hosts, TransferOutput& output) {
      GetOptions options;
      options.source = args->source;
      if (!args->destination.empty()) options.destination = args->destination;
      options.collision = args->collision;
      return getCommand(options, hosts, output);
    });
  });
}

}  // namespace vesk::app
