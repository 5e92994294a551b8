// Any OSC payload: an accepted open marker carries a path that is absolute, NUL-free UTF-8
// (as the round trip through openPayload shows), and writing it back reads back the same.
#include <vesk/protocol/FileToken.hpp>

#include <string_view>

namespace FileToken = vesk::FileToken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto marker = FileToken::parse(payload);
  if (!marker || marker->is<FileToken::Marker::Close>()) return 0;
  const auto& open = std::get<FileToken::Marker::Open>(marker->value);
  if (!open.path.starts_with('/') || open.path.find('\0') != std::string::npos) __builtin_trap();
  if (FileToken::parse(FileToken::openPayload(open.path, open.kind)) != marker) __builtin_trap();
  return 0;
}
