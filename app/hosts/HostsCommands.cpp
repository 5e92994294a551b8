// `vesk hosts` and `vesk hosts import`.

#include "hosts/HostsCommands.hpp"

#include "common/Files.hpp"
#include "common/Paths.hpp"
#include "common/VisibleText.hpp"
#include "hosts/HostsFile.hpp"
#include <vesk/core/SSHConfigParser.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <expected>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vesk::app {

namespace {

// Far beyond any real ssh configuration; keeps a wrong path (a disk image) from being read.
constexpr std::size_t maxConfigBytes = 16 * 1024 * 1024;

// Columns are counted in code points: close enough for names, exact for ASCII.
std::size_t displayWidth(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, and A9 & C0
  // gives 80, so it counts as one.
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char text[16] = "";
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

}  // namespace

int listHostsCommand(const std::filesystem::path& hostsFile, std::ostream& out, std::ostream& err) {
  const auto hosts = loadHostsFile(hostsFile);
  if (!hosts) {
    err << "vesk: " << hosts.error() << "\n";
    return 1;
  }
  if (hosts->empty()) {
    out << "no hosts saved in " << hostsFile.string() << "\n";
    return 0;
  }
  using Row = std::array<std::string, 6>;
  std::vector<Row> rows{{"NAME", "ADDRESS", "USER", "PORT", "TIER", "RULES"}};
  for (const SavedHost& host : *hosts) {
    rows.push_back({visibleText(host.name), visibleText(host.address),
                    host.user ? visibleText(*host.user) : "-",
                    host.port ? std::to_string(*host.port) : "-", std::string(toString(host.tier)),
                    std::to_string(host.rules.size())});
  }
  // Two passes: the widths must be known for all rows, the heading included, before the first is
  // printed. Cells were made visible beforehand, so what is measured is what is printed.
  std::array<std::size_t, 6> widths{};
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
  }
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Each width is at least that of the cell, so the unsigned subtraction cannot wrap. In a
      // column 5 wide, "db" gets 5 - 2 + 2 = 5 spaces. The last column gets none, which avoids
      // trailing blanks.
      if (c + 1 < row.size()) line.append(widths[c] - displayWidth(row[c]) + 2, ' ');
    }
    out << line << "\n";
  }
  return 0;
}

// Works out the whole text to append in memory, checks that the old text plus the addition parses,
// and only then opens the file for writing; failures before that point leave it untouched.
int importHostsCommand(const std::filesystem::path& hostsFile,
                       const std::filesystem::path& sshConfigFile, std::optional<HostTier> tier,
                       std::ostream& out, std::ostream& err) {
  const HostTier newTier = tier.value_or(HostTier::prod);
  const auto fail = [&](const std::string& why) {
    err << "vesk: " << why << "\n";
    return 1;
  };

  const auto config = readFile(sshConfigFile, maxConfigBytes);
  if (!config) return fail(config.error());

  // The file must load as it stands: appending to a broken file would bury the mistake.
  struct stat info{};
  const bool exists = ::stat(hostsFile.c_str(), &info) == 0;
  // Only ENOENT means a new file; any other error, such as a directory that may not be searched,
  // must not lead to creating one.
  if (!exists && errno != ENOENT) {
    return fail("cannot read " + hostsFile.string() + ": " + std::strerror(errno));
  }
  std::vector<SavedHost> saved;
  std::string existing;
  if (exists) {
    auto loaded = loadHostsFile(hostsFile);
    if (!loaded) return fail(loaded.error() + " (fix it before importing)");
    saved = std::move(*loaded);
    auto text = readFile(hostsFile, maxConfigBytes);
    if (!text) return fail(text.error());
    existing = std::move(*text);
  }

  std::set<std::string, std::less<>> taken;
  for (const SavedHost& host : saved) taken.insert(host.name);
  const auto savedAs = [&](std::string_view address) -> const SavedHost* {
    const auto it = std::ranges::find(saved, address, &SavedHost::address);
    return it == saved.end() ? nullptr : &*it;
  };

  const std::string comment = "# Imported from " + quotedText(sshConfigFile.string()) +
                              " by `vesk hosts import` on " + today() + ".\n";
  std::string addition;
  std::vector<std::string> added;
  for (const SSHConfigHost& entry : SSHConfigParser::parse(*config)) {
    const std::string& alias = entry.alias;
    if (alias.starts_with('!') || taken.contains(alias)) continue;
    // Recorded before the checks, so an alias repeated in the configuration is reported or added
    // once.
    taken.insert(alias);
    if (const SavedHost* other = savedAs(alias)) {
      out << "skipped " << quotedText(alias) << ": already saved as " << other->name << "\n";
      continue;
    }
    auto problem = HostsText::nameProblem(alias);
    if (!problem) problem = HostsText::addressProblem(alias);
    if (problem) {
      out << "skipped " << quotedText(alias) << ": it " << *problem << "\n";
      continue;
    }
    const std::string name = HostsText::tomlString(alias);
    addition += "\n" + comment + "[[host]]\nname = " + name + "\naddress = " + name +
                "\ntier = \"" + std::string(toString(newTier)) + "\"\n";
    added.push_back(alias);
  }
  if (added.empty()) {
    out << "nothing to import\n";
    return 0;
  }
  // Every block starts with a blank line. A new or empty file drops the first one, and a file
  // whose last line lacks its newline gets one more, or the first block's newline would merely end
  // that line.
  if (existing.empty()) {
    addition.erase(0, 1);
  } else if (!existing.ends_with('\n')) {
    addition.insert(0, "\n");
  }

  // What the file will hold must load, or nothing is written.
  if (const auto after = parseHosts(existing + addition, hostsFile.string());
      !after || after->size() != saved.size() + added.size()) {
    // For example, a file that writes host = [...] loads, but TOML forbids extending such an array
    // with [[host]]. The count has to fit as well: 3 saved and 2 added must give 5.
    return fail("cannot import into " + hostsFile.string() +
                ": the file would not load afterwards" + (after ? "" : ": " + after.error()));
  }

  struct Closer {
    int fd = -1;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } file;
  if (exists) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; O_APPEND puts the write
    // at the end of the file, wherever that is by then.
    file.fd = ::open(hostsFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat now{};
    // The trial parse covered the text read earlier; a different size means that someone wrote in
    // between and the result no longer applies.
    if (file.fd >= 0 &&
        (::fstat(file.fd, &now) != 0 || static_cast<std::size_t>(now.st_size) != existing.size())) {
      return fail(hostsFile.string() + " changed while importing; run the import again");
    }
  } else {
    const auto directory = hostsFile.has_parent_path() ? hostsFile.parent_path() : ".";
    std::error_code error;
    if (!std::filesystem::exists(directory, error)) {
      if (auto made = ensurePrivateDir(directory); !made) return fail(made.error());
    }
    // O_EXCL makes this fail if the name is taken by now, even by a dangling symlink, which stat
    // reports as missing.
    file.fd = ::open(hostsFile.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The umask may have taken bits from the mode given to open; this sets exactly 0600.
    if (file.fd >= 0) ::fchmod(file.fd, 0600);
  }
  if (file.fd < 0) {
    return fail("cannot write " + hostsFile.string() + ": " + std::strerror(errno));
  }
  // errno belongs to fsync when the write succeeded; otherwise writeAll carries its own error
  // number. Hosts are announced as added only after the sync.
  if (auto wrote = writeAll(file.fd, addition); !wrote || ::fsync(file.fd) != 0) {
    return fail("cannot write " + hostsFile.string() + ": " +
                std::strerror(wrote ? errno : wrote.error()));
  }
  for (const std::string& name : added) {
    out << "added " << name << " (" << toString(newTier) << ")\n";
  }
  return 0;
}

}  // namespace vesk::app
