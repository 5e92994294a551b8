#pragma once

// The POSIX shell command lines that add one public key line to the remote user's
// ~/.ssh/authorized_keys or take it out again. Only text is built; the caller runs it.

#include <vesk/core/ShellQuote.hpp>

#include <string>
#include <string_view>

namespace vesk::AuthorizedKeys {

// Creates ~/.ssh (mode 700) and the file (mode 600) when missing, then appends the key,
// trimmed of surrounding white space and line breaks, as a line of its own unless a line
// equal to it is already there (ending a last line that lacks its line feed first). Any
// failing step fails the command before anything is appended.
std::string installCommand(std::string_view pubKey);

// Drops every line equal to the trimmed key and keeps all others, by writing a temporary
// file (mode 600) beside the original that then replaces it. When grep cannot read the file
// the original stays as it was and the command fails. Without the file it does nothing and
// succeeds.
std::string removeCommand(std::string_view pubKey);

}  // namespace vesk::AuthorizedKeys
