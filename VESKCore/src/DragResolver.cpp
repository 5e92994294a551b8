#include <vesk/core/DragResolver.hpp>
#include <vesk/core/SFTPPath.hpp>

#include <cassert>

namespace vesk {

DragResolver::DragResolver(std::shared_ptr<SSHTransport> transport,
                           std::shared_ptr<FileTokenRegistry> registry)
    : transport_(std::move(transport)), registry_(std::move(registry)) {
  assert(transport_ && registry_ && "a resolver needs a transport and a registry");
}

asio::awaitable<DragResolver::Source> DragResolver::resolve(std::int64_t row, std::int64_t col,
                                                            std::optional<std::string> selectedText,
                                                            std::optional<std::string> cwd) {
  if (auto token = registry_->hitTest(row, col)) co_return Source::token(std::move(*token));
  // A selection with "/" is not a name in this directory, and an empty working directory
  // is an unknown one: no remote call for either.
  if (!cwd || cwd->empty() || !selectedText || selectedText->empty() ||
      selectedText->find('/') != std::string::npos) {
    co_return Source::cancel();
  }
  auto path = SFTPPath::join(*cwd, *selectedText);
  auto entry = co_await transport_->stat(std::move(path));
  if (!entry || !*entry || (*entry)->kind == SFTPEntry::Kind::directory) {
    co_return Source::cancel();
  }
  co_return Source::resolved(std::move(**entry));
}

}  // namespace vesk
