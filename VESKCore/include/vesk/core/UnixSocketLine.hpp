// One request-response exchange with a local server over a Unix-domain stream socket.
#pragma once

#include <vesk/protocol/Bytes.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace vesk::UnixSocketClient {

enum class SocketError {
  cantCreate,   // no socket could be created
  cantConnect,  // connecting failed, or the path does not fit in a socket address
  writeFailed,  // sending the request failed (the server closed, for one)
  wrongPeer,    // the listener is neither this user nor root: nothing was sent to it
};

std::string_view describe(SocketError error);

// Connects to `path`, writes all of `send`, then reads until the first line feed or until
// the server closes, and returns everything read (bytes after the line feed in the same
// read included; possibly nothing). Blocks the calling thread. A path longer than a socket
// address holds fails with cantConnect and sends nothing. The listener must run as this
// user or as root (its credentials, SO_PEERCRED): a socket of anyone else, who could have
// put it at a shared path, fails with wrongPeer before a byte (a token) is sent. With
// `bound`, the whole exchange ends when it expires, as if the server had closed: the bytes
// read so far are returned. Never raises SIGPIPE.
std::expected<Bytes, SocketError> roundTrip(
    std::string_view path, std::span<const std::uint8_t> send,
    std::optional<std::chrono::milliseconds> bound = std::nullopt);

}  // namespace vesk::UnixSocketClient
