/*
 * Uploads batches of files into a remote directory and downloads single files over a shared
 * SSHTransport. Both upload forms run through uploadBatch, which lists the directory once, picks
 * each item's path against the names known so far, and sends the items one after another. An item
 * whose path cannot be resolved is reported without a path and the batch goes on, while a failed
 * listing or transfer ends the batch with an error.
 */
#include <vesk/core/TransferCoordinator.hpp>

#include <cassert>
#include <utility>

namespace vesk {
namespace {

using UploadResult = TransferCoordinator::UploadResult;

// The loop both upload forms share. `nameOf(item)` is the name reported to the caller;
// `send(transport, item, path, progress)` transfers one item and fails with Error. Both are
// captureless: GCC 12 destroys some temporaries of a co_await full-expression twice, which
// for a closure holding a shared_ptr loses a reference (clang is fine).
template <class Error, class Item, class NameOf, class Send>
asio::awaitable<std::expected<std::vector<UploadResult>, Error>> uploadBatch(
    std::shared_ptr<SSHTransport> transport, std::vector<Item> items, std::string cwd,
    SFTPPath::Collision collision, TransferCoordinator::UploadProgress progress, NameOf nameOf,
    Send send) {
  auto listing = co_await transport->list(cwd);
  if (!listing) co_return std::unexpected(Error(std::move(listing.error())));
  SFTPPath::NameSet existing;
  // Collisions are judged by last path component, so the set holds bare names and not full paths.
  for (const auto& entry : *listing) existing.insert(SFTPPath::lastComponent(entry.path));

  std::vector<UploadResult> results;
  results.reserve(items.size());
  for (auto& item : items) {
    std::string name = nameOf(item);
    auto path = SFTPPath::resolve(SFTPPath::uploadDestination(cwd, name), existing, collision);
    if (!path) {
      results.push_back({std::move(name), std::nullopt});
      continue;
    }
    SSHTransport::Progress forward;
    // An empty callback is not wrapped, since the wrapper would look callable and then call
    // nothing. The wrapper copies progress because later items need it too.
    if (progress) {
      forward = [progress, name](double fraction) { progress(name, fraction); };
    }
    auto sent = co_await send(*transport, item, *path, std::move(forward));
    // The results gathered so far are dropped with the error, but nothing here removes the files
    // already sent.
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Makes later items see this one: when a batch holds two files named a.txt, the second is
    // resolved against a set that already contains the first.
    existing.insert(SFTPPath::lastComponent(*path));
    results.push_back({std::move(name), std::move(path)});
  }
  co_return results;
}

}  // namespace

TransferCoordinator::TransferCoordinator(std::shared_ptr<SSHTransport> transport)
    : transport_(std::move(transport)) {
  // A null transport is the caller's mistake; the uploads and the download dereference it without
  // a further test.
  assert(transport_ && "a coordinator needs a transport");
}

asio::awaitable<std::expected<std::vector<UploadResult>, TransportError>>
TransferCoordinator::upload(std::vector<LocalFile> localFiles, std::string cwd,
                            SFTPPath::Collision collision, UploadProgress progress) {
  auto result = co_await uploadBatch<TransportError>(
      transport_, std::move(localFiles), std::move(cwd), collision, std::move(progress),
      [](const LocalFile& file) { return file.name; },
      [](SSHTransport& transport, LocalFile& file, std::string path,
         SSHTransport::Progress forward) {
        // Each item is sent once, so its bytes can be moved out instead of copied.
        return transport.upload(std::move(file.data), std::move(path), true, std::move(forward));
      });
  co_return result;
}

asio::awaitable<std::expected<std::vector<UploadResult>, UploadFileError>>
TransferCoordinator::upload(std::vector<std::filesystem::path> localFileURLs, std::string cwd,
                            SFTPPath::Collision collision, UploadProgress progress) {
  auto result = co_await uploadBatch<UploadFileError>(
      transport_, std::move(localFileURLs), std::move(cwd), collision, std::move(progress),
      [](const std::filesystem::path& location) {
        return std::string(SFTPPath::lastComponent(location.native()));
      },
      [](SSHTransport& transport, const std::filesystem::path& location, std::string path,
         SSHTransport::Progress forward) {
        return transport.uploadFile(location, std::move(path), true, std::move(forward));
      });
  co_return result;
}

asio::awaitable<std::expected<Bytes, TransportError>> TransferCoordinator::download(
    std::string remotePath, DownloadProgress progress) {
  // The answer is an optional inside an expected: the first test below catches a failed request,
  // the second a request that succeeded but found no entry.
  auto entry = co_await transport_->stat(remotePath);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!*entry) co_return std::unexpected(TransportError::sftp("no such file: " + remotePath));
  if ((*entry)->kind == SFTPEntry::Kind::directory) {
    co_return std::unexpected(TransportError::sftp("is a directory: " + remotePath));
  }
  // remotePath may be moved only here, because the error messages above still quote it.
  co_return co_await transport_->download(std::move(remotePath), std::move(progress));
}

}  // namespace vesk
