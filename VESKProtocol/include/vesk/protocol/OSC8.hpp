#pragma once

// Hyperlink escapes: the OSC 8 payload "8;<params>;<uri>" that opens a link, and the same
// with an empty URI that closes it. Parameters are key=value pairs separated by ":"; only
// "id" is used, to join separate runs of text into one link.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::OSC8 {

struct Anchor {
  std::string uri;                // as written, may contain ";"; empty when closing a link
  std::optional<std::string> id;  // the "id" parameter; never empty when present
  bool isClose() const { return uri.empty(); }
  bool operator==(const Anchor&) const = default;
};

// The anchor of an OSC payload (the text between ESC ] and the terminator). Absent unless
// the payload is "8" or begins with "8;". "8", and "8;" with no second ";", give a closing
// anchor without id. Otherwise the URI is everything after the first ";" that follows
// "8;", unchanged, and the id is the value of the first ":"-separated "id=<value>" piece
// of the parameters with a non-empty value (key case-sensitive).
std::optional<Anchor> parse(std::string_view payload);

}  // namespace vesk::OSC8
