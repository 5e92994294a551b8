#include <vesk/core/SFTPPath.hpp>
#include <vesk/protocol/UTF8.hpp>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace vesk::SFTPPath {
namespace {

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU indexes UTF-8 with int32_t; longer texts are not treated as text here.
bool isUTF8(std::string_view text) {
  return text.size() <= static_cast<std::size_t>(INT32_MAX) && utf8::isValid(text);
}

// The set key: NFC for UTF-8 text (canonically equivalent texts share it); other bytes as
// they are, which can never equal the key of a text since a key of a text is valid UTF-8.
std::string key(std::string_view name) {
  if (isASCII(name) || !isUTF8(name)) return std::string(name);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(name);
  const icu::StringPiece piece(name.data(), static_cast<std::int32_t>(name.size()));
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(name);
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  return U_SUCCESS(status) ? out : std::string(name);
}

}  // namespace

NameSet::NameSet(std::initializer_list<std::string_view> names) {
  for (auto name : names) insert(name);
}

NameSet::NameSet(std::span<const std::string> names) {
  for (const auto& name : names) insert(name);
}

bool NameSet::contains(std::string_view name) const { return keys_.contains(key(name)); }

void NameSet::insert(std::string_view name) { keys_.insert(key(name)); }

std::string_view parent(std::string_view path) {
  const auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? path : path.substr(0, 1);
  const auto slash = path.rfind('/', end);
  if (slash == std::string_view::npos) return path.substr(0, 0);
  // Only slashes before the name (/tmp, //tmp): the parent is the root.
  if (path.find_last_not_of('/', slash) == std::string_view::npos) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string_view extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name.substr(name.size());
  return name.substr(dot + 1);
}

std::string_view stem(std::string_view name) {
  const auto ext = extension(name);
  if (ext.empty()) return name;
  return name.substr(0, name.size() - ext.size() - 1);
}

std::string join(std::string_view directory, std::string_view name) {
  std::string out;
  out.reserve(directory.size() + name.size() + 1);
  if (directory.empty() || directory == "/") {
    out += '/';
  } else {
    out += directory;
    if (directory.back() != '/') out += '/';
  }
  out += name;
  return out;
}

std::string uploadDestination(std::string_view cwd, std::string_view localName) {
  return join(cwd, lastComponent(localName));
}

std::optional<std::string> resolve(std::string_view destination, const NameSet& existing,
                                   Collision policy) {
  const auto name = lastComponent(destination);
  if (policy == Collision::overwrite || !existing.contains(name)) {
    return std::string(destination);
  }
  if (policy == Collision::skip) return std::nullopt;
  return join(parent(destination), nextFreeName(name, existing));
}

std::string nextFreeName(std::string_view name, const NameSet& existing) {
  const auto ext = extension(name);
  const auto base = stem(name);
  std::string candidate;
  // The set is finite, so a free number is found long before the counter could overflow.
  for (std::int64_t n = 1;; ++n) {
    candidate.assign(base);
    candidate += " (";
    candidate += std::to_string(n);
    candidate += ')';
    if (!ext.empty()) {
      candidate += '.';
      candidate += ext;
    }
    if (!existing.contains(candidate)) return candidate;
  }
}

std::vector<std::string> deconflictTopLevel(std::span<const std::string> paths,
                                            const NameSet& existing) {
  std::unordered_map<std::string, std::string> chosen;
  NameSet taken = existing;
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    const auto slash = path.find('/');
    const std::string_view top = std::string_view(path).substr(0, slash);
    const std::string_view rest =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(slash);
    auto it = chosen.find(std::string(top));
    if (it == chosen.end()) {
      // Same as resolving "/" + top with rename and keeping the last component, except
      // that the empty name stays empty instead of becoming the root's "/".
      std::string name = taken.contains(top) ? nextFreeName(top, taken) : std::string(top);
      taken.insert(name);
      it = chosen.emplace(std::string(top), std::move(name)).first;
    }
    out.push_back(it->second + std::string(rest));
  }
  return out;
}

}  // namespace vesk::SFTPPath
