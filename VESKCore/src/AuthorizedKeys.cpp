#include <vesk/core/AuthorizedKeys.hpp>

namespace vesk::AuthorizedKeys {
namespace {

constexpr std::string_view kFile = "~/.ssh/authorized_keys";
constexpr std::string_view kTemporary = "~/.ssh/authorized_keys.tmp";

// Length of the Unicode White_Space character that `t` starts with, or 0.
std::size_t leadingWhiteSpace(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  if (t[0] == ' ' || (t[0] >= '\t' && t[0] <= '\r')) return 1;
  if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  if (t.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;  // U+2000..200A, line and paragraph separators, U+202F
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string quotedKey(std::string_view key) {
  while (const auto n = leadingWhiteSpace(key)) key.remove_prefix(n);
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= key.size(); ++n) {
      if (leadingWhiteSpace(key.substr(key.size() - n)) == n) {
        key.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return shellQuote(key);
}

}  // namespace

std::string installCommand(std::string_view pubKey) {
  const auto q = quotedKey(pubKey);
  std::string command = "mkdir -p ~/.ssh && chmod 700 ~/.ssh && touch ";
  command.append(kFile).append(" && chmod 600 ").append(kFile);
  // Grouped, so that the append runs only after every step before it succeeded. "--" keeps
  // a key that begins with "-" from being read as grep options. A file whose last line has
  // no line feed first gets one, or the key would be glued to that line, spoiling both.
  command.append(" && { grep -qxF -- ").append(q).append(" ").append(kFile);
  command.append(" || { [ -z \"$(tail -c 1 ").append(kFile).append(")\" ] || echo >> ");
  command.append(kFile).append(" && printf '%s\\n' ").append(q).append(" >> ").append(kFile);
  command.append("; }; }");
  return command;
}

std::string removeCommand(std::string_view pubKey) {
  const auto q = quotedKey(pubKey);
  // In a subshell: umask 077 gives the temporary file mode 600 (sshd's StrictModes refuses a
  // group-writable authorized_keys), and a stale one is removed first because a redirection
  // keeps the mode of a file that exists. grep exits 1 when it selects no line (the key was
  // the only one), which is success; 2 and above means it could not read the file, and the
  // partial copy must not replace it.
  std::string command = "if [ -f ";
  command.append(kFile).append(" ]; then (umask 077; rm -f ").append(kTemporary);
  command.append(" || exit; grep -vxF -- ").append(q).append(" ").append(kFile);
  command.append(" > ").append(kTemporary).append("; s=$?; if [ \"$s\" -gt 1 ]; then rm -f ");
  command.append(kTemporary).append("; exit \"$s\"; fi; mv ").append(kTemporary).append(" ");
  command.append(kFile).append("); fi");
  return command;
}

}  // namespace vesk::AuthorizedKeys
