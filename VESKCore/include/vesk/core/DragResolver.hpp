#pragma once

// What a drag that starts at a terminal cell carries out: the file token marked there, or
// else the remote entry that the selected text names in the working directory.

#include <vesk/core/FileTokenRegistry.hpp>
#include <vesk/core/SSHTransport.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vesk {

class DragResolver {
 public:
  struct Source {
    // The cell lies on a marked file token.
    struct Token {
      FileDragToken token;
      bool operator==(const Token&) const = default;
    };
    // The selected text names an existing remote entry that is not a directory.
    struct Resolved {
      SFTPEntry entry;
      bool operator==(const Resolved&) const = default;
    };
    // Nothing can be dragged from here.
    struct Cancel {
      bool operator==(const Cancel&) const = default;
    };

    std::variant<Token, Resolved, Cancel> value;
    bool operator==(const Source&) const = default;

    template <class Case>
    bool is() const {
      return std::holds_alternative<Case>(value);
    }

    static Source token(FileDragToken token) { return {Token{std::move(token)}}; }
    static Source resolved(SFTPEntry entry) { return {Resolved{std::move(entry)}}; }
    static Source cancel() { return {Cancel{}}; }
  };

  // Neither may be null. The registry is shared with the terminal emulator and, like it,
  // belongs to the context that parses that terminal's output.
  DragResolver(std::shared_ptr<SSHTransport> transport,
               std::shared_ptr<FileTokenRegistry> registry);

  // A token covering the cell wins, with no remote call, whatever the selection. Otherwise,
  // with a non-empty working directory and a non-empty selection without "/", stats `cwd`
  // joined with the selection exactly as given: a file or symlink there is `resolved`.
  // Everything else, a failed stat included, is `cancel`. Must start on the registry's
  // context (the registry is read before the first suspension); the resolver must outlive
  // the call.
  asio::awaitable<Source> resolve(std::int64_t row, std::int64_t col,
                                  std::optional<std::string> selectedText,
                                  std::optional<std::string> cwd);

 private:
  std::shared_ptr<SSHTransport> transport_;
  std::shared_ptr<FileTokenRegistry> registry_;
};

}  // namespace vesk
