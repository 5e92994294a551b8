#pragma once

#include <string_view>

namespace vesk::SFTPPath {

// The last component of a remote path: the text after the last "/", trailing slashes
// ignored (/srv/www/ gives www, scratch/// gives scratch). A path of slashes alone gives
// "/", an empty path gives "". The view points into `path`.
constexpr std::string_view lastComponent(std::string_view path) {
  const auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? path : path.substr(0, 1);
  const auto slash = path.rfind('/', end);
  const auto start = slash == std::string_view::npos ? 0 : slash + 1;
  return path.substr(start, end + 1 - start);
}

}  // namespace vesk::SFTPPath
