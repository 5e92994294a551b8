#pragma once

// Puts a batch of local files into a terminal's remote working directory under one
// collision policy, and fetches single remote files, through a shared SSHTransport.
// Coroutines follow the library's pattern (see SSHTransport.hpp): parameters by value, the
// coordinator must outlive every operation it runs. Several operations may run at once;
// each keeps its own view of the directory and they do not see each other's names.

#include <vesk/core/SFTPPath.hpp>
#include <vesk/core/SSHTransport.hpp>
#include <vesk/protocol/Bytes.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class TransferCoordinator {
 public:
  // One per file of a batch, in input order.
  struct UploadResult {
    std::string localName;                  // as reported to the progress callback
    std::optional<std::string> remotePath;  // absent: skipped by the skip policy
    bool operator==(const UploadResult&) const = default;
  };

  // A file of the in-memory batch; `name` may be a path, only its last component lands.
  struct LocalFile {
    std::string name;
    Bytes data;
    bool operator==(const LocalFile&) const = default;
  };

  // The file's name and the completed fraction as the transport reports it. The name is
  // valid only during the call.
  using UploadProgress = std::function<void(std::string_view name, double fraction)>;
  using DownloadProgress = SSHTransport::Progress;

  // `transport` must not be null; it stays shared with its other holders.
  explicit TransferCoordinator(std::shared_ptr<SSHTransport> transport);

  const std::shared_ptr<SSHTransport>& transport() const { return transport_; }

  // Lists `cwd` once (also for an empty batch), then sends the files one after another to
  // `cwd` joined with each name's last component, resolved against the names listed and
  // those written earlier in the batch. Files are sent with resume true. The first failure
  // ends the batch and is returned unchanged: files already sent stay, later ones are not
  // tried, and no results are returned. localName is the name exactly as given.
  asio::awaitable<std::expected<std::vector<UploadResult>, TransportError>> upload(
      std::vector<LocalFile> localFiles, std::string cwd, SFTPPath::Collision collision,
      UploadProgress progress = {});

  // As above for files on the local disk, sent with the transport's uploadFile; localName is
  // the file name of each location. A file that cannot be read fails the batch with its
  // LocalReadError, before that file is sent.
  asio::awaitable<std::expected<std::vector<UploadResult>, UploadFileError>> upload(
      std::vector<std::filesystem::path> localFileURLs, std::string cwd,
      SFTPPath::Collision collision, UploadProgress progress = {});

  // The whole contents of a remote file or symlink. Fails with sftp "no such file: <path>"
  // when nothing is there and "is a directory: <path>" for a directory (the path as given);
  // failures of stat and download are returned unchanged.
  asio::awaitable<std::expected<Bytes, TransportError>> download(std::string remotePath,
                                                                 DownloadProgress progress = {});

 private:
  std::shared_ptr<SSHTransport> transport_;
};

}  // namespace vesk
