#pragma once

// File markers: the OSC payloads with which a remote program marks a path it prints, so
// the text can later be dragged out of the terminal. An open marker carries the absolute
// path (UTF-8, standard base64) and the kind of entry; a close marker ends the marked text.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vesk::FileToken {

enum class Kind { file, dir, symlink };

// The raw values "file", "dir", "symlink"; parsing accepts exactly those words.
std::string_view toString(Kind kind);
std::optional<Kind> parseKind(std::string_view word);

// One file marker.
struct Marker {
  // Opens the marked text: the remote entry it names.
  struct Open {
    std::string path;  // absolute, valid UTF-8, no NUL byte
    Kind kind = Kind::file;
    bool operator==(const Open&) const = default;
  };
  // Closes the marked text.
  struct Close {
    bool operator==(const Close&) const = default;
  };

  std::variant<Open, Close> value;
  bool operator==(const Marker&) const = default;

  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(value);
  }

  static Marker open(std::string path, Kind kind) { return {Open{std::move(path), kind}}; }
  static Marker close() { return {Close{}}; }
};

inline constexpr std::string_view closePayload = "1337;vesk-file-end";

// Reads one OSC payload (the text between ESC ] and the terminator). Absent for any other
// payload and for a malformed marker: base64 that is not strict standard base64 (RFC 4648
// alphabet, "=" padding to a multiple of four, no white space, zero pad bits), a path that
// is not UTF-8, contains a NUL byte (C and SFTP calls would act on the path cut at the NUL)
// or does not begin with "/". Attributes other than a valid "type=<kind>" are ignored; the
// kind defaults to file and the last valid type wins. Never fails otherwise.
std::optional<Marker> parse(std::string_view payload);

// "1337;vesk-file=" + base64 of the path's bytes + ";type=" + the kind's raw value. Writes
// any path; parse only accepts the ones described above.
std::string openPayload(std::string_view path, Kind kind);

}  // namespace vesk::FileToken
