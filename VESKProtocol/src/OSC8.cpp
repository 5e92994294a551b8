/*
 * Turns an OSC 8 payload into an Anchor made of a target string and an optional id, or returns
 * nullopt when the payload is of another kind. parse splits at the first semicolon after the
 * prefix and hands the parameters before it to idParameter.
 */
#include <vesk/protocol/OSC8.hpp>

namespace vesk::OSC8 {
namespace {

std::optional<std::string> idParameter(std::string_view params) {
  while (!params.empty()) {
    const auto colon = params.find(':');
    const std::string_view piece = params.substr(0, colon);
    params = colon == std::string_view::npos ? std::string_view{} : params.substr(colon + 1);
    // Pieces without "=", with an empty key or with an empty value never qualify.
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == piece.size()) continue;
    if (piece.substr(0, equals) == "id") return std::string(piece.substr(equals + 1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Anchor> parse(std::string_view payload) {
  if (payload == "8") return Anchor{};
  if (!payload.starts_with("8;")) return std::nullopt;
  const std::string_view rest = payload.substr(2);
  const auto semicolon = rest.find(';');
  if (semicolon == std::string_view::npos) return Anchor{};
  // Later semicolons stay in the target: "8;id=a;x;y" gives "x;y" with id "a".
  return Anchor{std::string(rest.substr(semicolon + 1)), idParameter(rest.substr(0, semicolon))};
}

}  // namespace vesk::OSC8
