/*
 * Keeps a transport entirely in memory: connection and shell flags, the last terminal size, the
 * bytes sent, and two maps that share normalized paths as keys, one for entries and one for file
 * bytes. A successful connect must come before the shell and file operations, and openShell before
 * send, or the call returns an error. upload goes through addFile, so uploaded and preset files
 * look the same to stat, list and download. The coroutines await nothing, so once started each
 * runs straight to its co_return.
 */
#include <vesk/core/MockTransport.hpp>

#include <utility>

namespace vesk {

namespace {

using Done = std::expected<void, TransportError>;

constexpr std::uint32_t fileMode = 0644;
constexpr std::uint32_t directoryMode = 0755;

}  // namespace

// Removes one trailing slash at most: "/a/" becomes "/a", but "/a//" becomes "/a/", a different
// key. The size check keeps "/" whole and keeps back() off an empty view.
std::string MockTransport::normalize(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Files, sent bytes and the last size survive a drop, but the shell must be opened again after
// reconnecting.
void MockTransport::simulateDrop() {
  connected_ = false;
  hasShell_ = false;
}

void MockTransport::emit(std::span<const std::uint8_t> bytes) {
  if (onOutput_) onOutput_(bytes);
}

void MockTransport::addFile(std::string_view path, Bytes contents) {
  auto key = normalize(path);
  files[key] = SFTPEntry{.path = key,
                         .kind = SFTPEntry::Kind::file,
                         .size = contents.size(),
                         .mode = fileMode,
                         .mtime = std::nullopt};
  // This must stay last: the entry above reads contents.size() and copies key before both are
  // moved away.
  fileContents[std::move(key)] = std::move(contents);
}

void MockTransport::addDirectory(std::string_view path) {
  auto key = normalize(path);
  files[key] = SFTPEntry{.path = key,
                         .kind = SFTPEntry::Kind::directory,
                         .size = 0,
                         .mode = directoryMode,
                         .mtime = std::nullopt};
}

asio::awaitable<Done> MockTransport::connect(SSHConfig) {
  // Counted before the failure checks, so failed attempts are included.
  ++connectCount_;
  // Copied, not moved, so it fails every attempt while set, and a pending failNextConnect stays
  // pending.
  if (failAllConnects) co_return std::unexpected(*failAllConnects);
  if (failNextConnect) {
    auto error = std::move(*failNextConnect);
    // Moving the error out leaves the optional engaged; without the reset, later attempts would
    // fail too.
    failNextConnect.reset();
    co_return std::unexpected(std::move(error));
  }
  connected_ = true;
  co_return Done{};
}

asio::awaitable<void> MockTransport::disconnect() {
  simulateDrop();
  co_return;
}

asio::awaitable<Done> MockTransport::openShell(std::string, std::int64_t cols, std::int64_t rows) {
  if (!connected_) co_return std::unexpected(TransportError::notConnected());
  hasShell_ = true;
  lastSize_ = Size{cols, rows};
  co_return Done{};
}

asio::awaitable<Done> MockTransport::send(Bytes data) {
  if (!connected_) co_return std::unexpected(TransportError::notConnected());
  if (!hasShell_) co_return std::unexpected(TransportError::noShell());
  sent_.insert(sent_.end(), data.begin(), data.end());
  co_return Done{};
}

asio::awaitable<Done> MockTransport::resize(std::int64_t cols, std::int64_t rows) {
  if (!connected_) co_return std::unexpected(TransportError::notConnected());
  lastSize_ = Size{cols, rows};
  co_return Done{};
}

asio::awaitable<std::expected<std::optional<SFTPEntry>, TransportError>> MockTransport::stat(
    std::string path) {
  if (!connected_) co_return std::unexpected(TransportError::notConnected());
  const auto found = files.find(normalize(path));
  // A missing path is a success holding an empty optional, unlike download, which returns an
  // error.
  if (found == files.end()) co_return std::optional<SFTPEntry>{};
  co_return std::optional<SFTPEntry>{found->second};
}

asio::awaitable<std::expected<std::vector<SFTPEntry>, TransportError>> MockTransport::list(
    std::string path) {
  if (!connected_) co_return std::unexpected(TransportError::notConnected());
  const auto dir = normalize(path);
  // The slash keeps "/ab" out of a listing of "/a"; the root already ends in one.
  const auto prefix = dir == "/" ? dir : dir + "/";
  std::vector<SFTPEntry> entries;
  // The map is ordered by path, so the entries under `prefix` form one run.
  for (auto it = files.lower_bound(prefix); it != files.end(); ++it) {
    const std::string_view key = it->first;
    if (!key.starts_with(prefix)) break;
    // Only direct children count: under "/a/", "/a/b" is kept and "/a/b/c" skipped. The first test
    // drops the root, whose key equals its own prefix.
    if (key == dir || key.find('/', prefix.size()) != std::string_view::npos) continue;
    entries.push_back(it->second);
  }
  co_return entries;
}

asio::awaitable<Done> MockTransport::upload(Bytes data, std::string path, bool, Progress progress) {
  if (!connected_) co_return std::unexpected(TransportError::notConnected());
  addFile(path, std::move(data));
  if (progress) progress(1.0);
  co_return Done{};
}

asio::awaitable<std::expected<Bytes, TransportError>> MockTransport::download(std::string path,
                                                                              Progress progress) {
  if (!connected_) co_return std::unexpected(TransportError::notConnected());
  auto key = normalize(path);
  const auto found = fileContents.find(key);
  if (found == fileContents.end()) {
    co_return std::unexpected(TransportError::sftp("no such file: " + key));
  }
  if (progress) progress(1.0);
  co_return found->second;
}

}  // namespace vesk
