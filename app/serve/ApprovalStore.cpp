// Approvals that outlive one question: for the session, and stored ones.

#include "serve/ApprovalStore.hpp"

#include "common/Paths.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace vesk::app {

ApprovalStore::ApprovalStore(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

std::string ApprovalStore::key(std::string_view command) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!command.empty() && blank(command.front())) command.remove_prefix(1);
  while (!command.empty() && blank(command.back())) command.remove_suffix(1);
  return std::string(command);
}

std::expected<void, std::string> ApprovalStore::load() {
  if (!file_) return {};
  std::ifstream in(*file_);
  if (!in) return {};  // nothing stored yet
  std::string line;
  while (std::getline(in, line)) {
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object()) continue;
    const auto host = value.find("host");
    const auto command = value.find("command");
    if (host == value.end() || command == value.end() || !host->is_string() ||
        !command->is_string()) {
      continue;
    }
    approved_.emplace(host->get<std::string>(), key(command->get<std::string>()));
  }
  return {};
}

bool ApprovalStore::approved(std::string_view host, std::string_view command) const {
  return approved_.contains({std::string(host), key(command)});
}

void ApprovalStore::approveForSession(std::string_view host, std::string_view command) {
  approved_.emplace(std::string(host), key(command));
}

std::expected<void, std::string> ApprovalStore::approveAlways(std::string_view host,
                                                              std::string_view command) {
  approveForSession(host, command);
  if (!file_) return {};
  auto dir = ensurePrivateDir(file_->parent_path());
  if (!dir) return std::unexpected(dir.error());
  const std::string line = nlohmann::json{{"host", host}, {"command", key(command)}}.dump(
                               -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                           "\n";
  const int fd =
      ::open(file_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected("cannot open " + file_->string() + ": " + std::strerror(errno));
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int saved = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    return std::unexpected("cannot write " + file_->string() + ": " + std::strerror(saved));
  }
  return {};
}

}  // namespace vesk::app
