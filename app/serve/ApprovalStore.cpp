// Approvals that outlive one question: for the session, and stored ones.

#include "serve/ApprovalStore.hpp"

#include "common/Files.hpp"
#include "common/Paths.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vesk::app {

namespace {

// One line per approval; a file this large was not written by vesk.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

}  // namespace

ApprovalStore::ApprovalStore(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

// Inserts and lookups both pass through here, so they compare the same text. A line feed after "ls
// -l" is dropped, while "ls  -l" keeps its two inner spaces and is another command. A command of
// blanks alone becomes the empty string.
std::string ApprovalStore::key(std::string_view command) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!command.empty() && blank(command.front())) command.remove_prefix(1);
  while (!command.empty() && blank(command.back())) command.remove_suffix(1);
  return std::string(command);
}

// Adds to stored_ without clearing it; the set drops a command that the file holds twice.
std::expected<void, std::string> ApprovalStore::load() {
  if (!file_) return {};
  auto text = readTrustedFile(*file_, kMaxFileBytes, Links::refuse);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};  // nothing stored yet
  std::string_view rest = **text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a line feed is still read: find gives npos, the line takes all that is
    // left and rest becomes empty, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto value = nlohmann::json::parse(line, nullptr, false);
    // With exceptions off, bad JSON gives a discarded value, which is no object either, so this
    // one test skips blank and broken lines.
    if (!value.is_object()) continue;
    const auto host = value.find("host");
    const auto command = value.find("command");
    const auto user = value.find("user");
    if (host == value.end() || command == value.end() || !host->is_string() ||
        !command->is_string() || (user != value.end() && !user->is_string())) {
      continue;
    }
    stored_.emplace(
        host->get<std::string>(),
        user == value.end() ? std::nullopt : std::optional<std::string>(user->get<std::string>()),
        key(command->get<std::string>()));
  }
  return {};
}

bool ApprovalStore::holds(const std::set<Key>& keys, std::string_view host, std::string_view user,
                          std::string_view savedUser, const std::string& command) {
  // An entry without a user counts only when the user is the saved one: with saved user deploy,
  // such a line for host web covers deploy there but not root.
  if (keys.contains({std::string(host), std::string(user), command})) return true;
  return user == savedUser && keys.contains({std::string(host), std::nullopt, command});
}

std::optional<std::string_view> ApprovalStore::approval(std::string_view host,
                                                        std::string_view user,
                                                        std::string_view savedUser,
                                                        std::string_view command) const {
  const std::string stored = key(command);
  // Stored comes first, so a command approved both ways is reported as stored.
  if (holds(stored_, host, user, savedUser, stored)) return "stored";
  if (holds(session_, host, user, savedUser, stored)) return "session";
  return std::nullopt;
}

void ApprovalStore::approveForSession(std::string_view host, std::string_view user,
                                      std::string_view command) {
  session_.emplace(std::string(host), std::string(user), key(command));
}

std::expected<void, std::string> ApprovalStore::approveAlways(std::string_view host,
                                                              std::string_view user,
                                                              std::string_view command) {
  // Inserted before the file is touched, so a failure below leaves the approval in place, and
  // approval() then reports it as stored.
  stored_.emplace(std::string(host), std::string(user), key(command));
  if (!file_) return {};
  auto dir = ensurePrivateDir(file_->parent_path());
  if (!dir) return std::unexpected(dir.error());
  // Indent -1 and JSON's escaping of line feeds keep the record on one line, which load() needs as
  // it splits at each line feed. The replace handler writes U+FFFD for bytes that are not UTF-8,
  // where the default would throw.
  const std::string line =
      nlohmann::json{{"host", host}, {"user", user}, {"command", key(command)}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace) +
      "\n";
  const int fd =
      ::open(file_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected("cannot open " + file_->string() + ": " + std::strerror(errno));
  const ssize_t n = ::write(fd, line.data(), line.size());
  // close may change errno, so the value is kept first.
  const int saved = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    return std::unexpected("cannot write " + file_->string() + ": " + std::strerror(saved));
  }
  return {};
}

}  // namespace vesk::app
