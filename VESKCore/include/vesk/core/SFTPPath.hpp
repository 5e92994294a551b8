#pragma once

// Pure rules on POSIX-style remote paths: where an upload lands in a remote directory and
// what happens when that name is taken. Nothing here touches a file system, and nothing
// normalises ".", ".." or repeated slashes.

#include <vesk/core/PathComponents.hpp>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vesk::SFTPPath {

// What to do when the destination name already exists in the target directory.
enum class Collision {
  overwrite,  // keep the destination; the transfer replaces the existing file
  skip,       // do not transfer
  rename,     // transfer under the first free numbered variant of the name
};

// Marks a partially transferred remote file; offered to transports, read by nothing here.
inline constexpr std::string_view partSuffix = ".vesk-part";

// The names present in a remote directory (last components, not paths). Two texts that are
// canonically equivalent Unicode (composed and decomposed "é") are the same member. Bytes
// that are not valid UTF-8 are kept and compared as they are.
class NameSet {
 public:
  NameSet() = default;
  NameSet(std::initializer_list<std::string_view> names);
  explicit NameSet(std::span<const std::string> names);

  bool contains(std::string_view name) const;
  void insert(std::string_view name);
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

 private:
  std::unordered_set<std::string> keys_;  // NFC forms
};

// The path without its last component and the slash before it: /tmp/lock/ gives /tmp,
// /tmp and / give /, a path without any slash gives "". The view points into `path`.
std::string_view parent(std::string_view path);

// Of a name: the text after its last "."; "" when there is no dot or the only dot leads
// (.profile). notes. has the empty extension.
std::string_view extension(std::string_view name);

// The name less its extension and that dot; the whole name when the extension is empty.
std::string_view stem(std::string_view name);

// "/" + name when `directory` is "/" or empty; directory + name when it ends in "/";
// otherwise directory + "/" + name. `name` is appended unchanged.
std::string join(std::string_view directory, std::string_view name);

// `cwd` joined with the last component of `localName` (a file name or a whole local path).
std::string uploadDestination(std::string_view cwd, std::string_view localName);

// The path to write to: `destination` itself when its name is free or the policy is
// overwrite; absent for skip; the parent joined with nextFreeName for rename.
std::optional<std::string> resolve(std::string_view destination, const NameSet& existing,
                                   Collision policy);

// The first of "stem (1).ext", "stem (2).ext", ... ("stem (n)" when there is no extension)
// that is not in `existing`.
std::string nextFreeName(std::string_view name, const NameSet& existing);

// Renames the top-level items of a folder upload so none collides with `existing` or with
// another item of the same call; every path under one top-level item gets the same new
// name. Output has the input's length and order. A path that is empty or begins with "/"
// has the empty top-level name, which is kept unless "" itself is an existing name.
std::vector<std::string> deconflictTopLevel(std::span<const std::string> paths,
                                            const NameSet& existing);

}  // namespace vesk::SFTPPath
