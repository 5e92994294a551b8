// Host keys: the server's key checked against the known-hosts file, and an unknown key
// recorded there once the user has accepted it.

#include "Worker.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

using namespace detail::libssh;

// Port 22 leaves the host bare; another port needs brackets. Host box with port 2222 and type
// ssh-ed25519 gives a line starting `[box]:2222 ssh-ed25519`. libssh looks the host up in this
// same form.
std::string knownHostsLine(std::string_view host, std::int64_t port, std::string_view type,
                           std::string_view base64Key) {
  std::string name =
      port == 22 ? std::string(host) : "[" + std::string(host) + "]:" + std::to_string(port);
  return name + " " + std::string(type) + " " + std::string(base64Key) + "\n";
}

// Succeeds only for a key already on file. An unknown key is kept in unknownKey for trustHostKey,
// yet this attempt still fails: trusting a key writes the file and does not revive the connection.
std::expected<void, TransportError> LibsshTransport::Worker::checkHostKey(
    const SSHConfig& config, const std::string& knownHosts) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session_, &raw) != SSH_OK) {
    return std::unexpected(TransportError::sftp("the server sent no host key"));
  }
  KeyPtr key(raw);
  unsigned char* hash = nullptr;
  std::size_t hashLength = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength) != 0) {
    return std::unexpected(TransportError::sftp("cannot hash the host key"));
  }
  char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength);
  ssh_clean_pubkey_hash(&hash);
  char* base64 = nullptr;
  ssh_pki_export_pubkey_base64(key.get(), &base64);
  // Built before the C strings are released below. A null one becomes an empty string, as a
  // std::string cannot be made from null.
  UnknownHostKey seen{config.host,
                      config.port,
                      ssh_key_type_to_char(ssh_key_type(key.get())),
                      fingerprint != nullptr ? fingerprint : "",
                      base64 != nullptr ? base64 : "",
                      knownHosts};
  ssh_string_free_char(fingerprint);
  ssh_string_free_char(base64);

  switch (ssh_session_is_known_server(session_)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    // Another key, or a key of another type, is on file for this host. It is not put in
    // unknownKey, so trustHostKey is not offered it.
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return std::unexpected(TransportError::hostKeyMismatch());
    // NOT_FOUND means that there is no known-hosts file yet; trustHostKey creates it.
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN: {
      std::string message =
          "unknown host: " + config.host + " port " + std::to_string(config.port) +
          " offered the " + seen.type + " key " + seen.fingerprint + ", which is not in " +
          knownHosts + "; if it is the right key, trust it (trustHostKey) or add it to that file";
      std::lock_guard lock(keyMutex);
      unknownKey = std::move(seen);
      return std::unexpected(TransportError::sftp(message));
    }
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return std::unexpected(TransportError::sftp(std::string("cannot check the host key: ") +
                                                  ssh_get_error(session_)));
  }
}

std::optional<LibsshTransport::UnknownHostKey> LibsshTransport::unknownHostKey() const {
  std::lock_guard lock(worker_->keyMutex);
  return worker_->unknownKey;
}

// The caller passes the fingerprint the user saw, because a later connection may have replaced the
// stored key in the meantime. The lock covers only the copy, so the I/O thread does not wait for
// the file work.
std::expected<void, std::string> LibsshTransport::trustHostKey(std::string_view fingerprint) {
  UnknownHostKey key;
  {
    std::lock_guard lock(worker_->keyMutex);
    if (!worker_->unknownKey) return std::unexpected("no unknown host key to trust");
    if (worker_->unknownKey->fingerprint != fingerprint) {
      return std::unexpected("the host key changed since the user was asked");
    }
    key = *worker_->unknownKey;
  }
  const std::filesystem::path file(key.knownHostsPath);
  std::error_code ignored;
  // Only a directory made here gets owner-only permissions. Errors are ignored because the open
  // below fails if the directory is still lacking.
  if (file.has_parent_path() && !std::filesystem::exists(file.parent_path())) {
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ignored);
  }
  // Reading is needed for the look at the last byte, and O_APPEND puts the entry at the end even
  // if the file has grown since.
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot open " + key.knownHostsPath + ": " + errnoText(errno));
  std::string line = knownHostsLine(key.host, key.port, key.type, key.publicKey);
  // A file that does not end in a line feed would glue our entry to its last line.
  struct ::stat info{};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') line.insert(0, "\n");
  }
  const auto written = ::write(fd, line.data(), line.size());
  // Saved at once, as close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (written != ssize_t(line.size())) {
    return std::unexpected("cannot write " + key.knownHostsPath + ": " + errnoText(error));
  }
  std::lock_guard lock(worker_->keyMutex);
  // A connection may have stored a different key during the write; that one must stay for the user
  // to decide on.
  if (worker_->unknownKey == key) worker_->unknownKey.reset();
  return {};
}

}  // namespace vesk
