/*
 * Checks what a drag that starts on a terminal cell refers to. A file token marked on that cell
 * wins; failing that, the selected text is looked up as a name in the working directory with one
 * remote stat, and everything else cancels. Each test builds a Terminal, whose registry holds one
 * token and whose recording transport logs calls on their way to the mock. The tests compare that
 * log as well as the result, since a needless remote call counts as a failure too.
 */
#include "support/SessionSupport.hpp"
#include <vesk/core/DragResolver.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vesk {

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it has
// to stay in the namespace of DragResolver and outside the unnamed one.
void PrintTo(const DragResolver::Source& source, std::ostream* out) {
  if (const auto* token = std::get_if<DragResolver::Source::Token>(&source.value)) {
    *out << "token " << token->token.path << " row " << token->token.row;
  } else if (const auto* resolved = std::get_if<DragResolver::Source::Resolved>(&source.value)) {
    *out << "resolved ";
    PrintTo(resolved->entry, out);
  } else {
    *out << "cancel";
  }
}

namespace {

using test::bytesOf;
using test::runAwait;
using Source = DragResolver::Source;
using Kind = SFTPEntry::Kind;

// Members are initialised in the order they are declared: the transport wraps the mock, and the
// resolver takes the transport and the registry. Moving one above what it uses would pass on a
// pointer that is not yet set.
struct Terminal {
  std::shared_ptr<MockTransport> mock = std::make_shared<MockTransport>();
  std::shared_ptr<test::RecordingTransport> transport =
      std::make_shared<test::RecordingTransport>(mock);
  std::shared_ptr<FileTokenRegistry> registry = std::make_shared<FileTokenRegistry>();
  DragResolver resolver{transport, registry};

  // Connecting and adding files go straight to the mock, so the recorded calls start out empty.
  // The files exist even when it is not connected.
  explicit Terminal(bool connected = true) {
    if (connected) {
      EXPECT_TRUE(runAwait(mock->connect(SSHConfig{})));
    }
    mock->addDirectory("/home/u");
    mock->addFile("/home/u/notes.txt", bytesOf("n"));
    mock->addDirectory("/logs");
    mock->addFile("/run.log", bytesOf("r"));
    mock->files["/home/u/link"] = SFTPEntry{"/home/u/link", Kind::symlink, 4, 0777, {}};
    // Marked text on row 2, columns 5 to 9.
    EXPECT_TRUE(registry->consume(FileToken::openPayload("/srv/www", FileToken::Kind::dir), 2, 5));
    // The closing mark comes at column 10, the first one after the text, so the token's end is
    // exclusive.
    EXPECT_TRUE(registry->consume(FileToken::closePayload, 2, 10));
  }
};

// Columns 5 and 9 are the first and last of the marked text. The first call also offers a
// selection that would resolve, to show that the token is preferred to it.
TEST(DragResolver, TokenWinsWithoutARemoteCall) {
  const FileDragToken token{"/srv/www", FileToken::Kind::dir, 2, 5, 10};
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "disconnected");
    Terminal terminal(connected);
    EXPECT_EQ(runAwait(terminal.resolver.resolve(2, 9, "notes.txt", "/home/u")),
              Source::token(token));
    EXPECT_EQ(runAwait(terminal.resolver.resolve(2, 5, std::nullopt, std::nullopt)),
              Source::token(token));
    EXPECT_TRUE(terminal.transport->calls.empty());
  }
}

TEST(DragResolver, SelectionIsLookedUpInTheWorkingDirectory) {
  struct Row {
    const char* label;
    std::optional<std::string> selection, cwd;
    std::optional<std::string> stat;      // the one remote call, if any
    std::optional<std::string> resolved;  // the entry's path when the result is resolved
  };
  // The name is joined to the directory as it stands, with no trimming, because spaces can be part
  // of a file name. A selection with a slash is refused before any stat, even where the joined
  // path exists, as /home/u/notes.txt does. A directory is only known as one after the stat, so
  // that row has a call and still cancels; a symlink resolves to its own entry.
  static const Row rows[] = {
      {"existing file", "notes.txt", "/home/u", "/home/u/notes.txt", "/home/u/notes.txt"},
      {"cwd with trailing slash", "notes.txt", "/home/u/", "/home/u/notes.txt",
       "/home/u/notes.txt"},
      {"symlink", "link", "/home/u", "/home/u/link", "/home/u/link"},
      {"file at the root", "run.log", "/", "/run.log", "/run.log"},
      {"missing file", "gone.txt", "/home/u", "/home/u/gone.txt", std::nullopt},
      {"directory", "logs", "/", "/logs", std::nullopt},
      {"trailing space is kept", "notes.txt ", "/home/u", "/home/u/notes.txt ", std::nullopt},
      {"leading space is kept", " notes.txt", "/home/u", "/home/u/ notes.txt", std::nullopt},
      {"selection with a slash", "u/notes.txt", "/home", std::nullopt, std::nullopt},
      {"selection that is a slash", "/", "/home/u", std::nullopt, std::nullopt},
      {"empty selection", "", "/home/u", std::nullopt, std::nullopt},
      {"no selection", std::nullopt, "/home/u", std::nullopt, std::nullopt},
      {"no working directory", "notes.txt", std::nullopt, std::nullopt, std::nullopt},
      {"empty working directory", "notes.txt", "", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Terminal terminal;
    // Off the token, and on its row just past its end.
    for (const auto& [r, c] : {std::pair{0, 0}, std::pair{2, 10}}) {
      // Both cells use the same terminal; without this the second pass would also see the first
      // one's stat.
      terminal.transport->calls.clear();
      const auto source = runAwait(terminal.resolver.resolve(r, c, row.selection, row.cwd));
      EXPECT_EQ(source, row.resolved ? Source::resolved(terminal.mock->files.at(*row.resolved))
                                     : Source::cancel());
      // Comparing the whole list fixes the number of calls as well as the path.
      EXPECT_EQ(terminal.transport->calls, row.stat ? std::vector<std::string>{"stat " + *row.stat}
                                                    : std::vector<std::string>{});
    }
  }
}

TEST(DragResolver, FailedStatCancels) {
  // The file is present in the mock, so only the missing connection can make the stat fail. The
  // error ends in a cancel and does not reach the caller.
  Terminal terminal(false);
  EXPECT_EQ(runAwait(terminal.resolver.resolve(0, 0, "notes.txt", "/home/u")), Source::cancel());
  EXPECT_EQ(terminal.transport->calls, std::vector<std::string>{"stat /home/u/notes.txt"});
}

}  // namespace
}  // namespace vesk
