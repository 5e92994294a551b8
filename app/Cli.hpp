// The vesk command line: git-style subcommands, each a function over parsed options.
#pragma once

namespace vesk::app {

// Parses argv and runs the subcommand. 0 success, 1 failure (a one-line reason on stderr),
// 2 usage.
int runCommandLine(int argc, char** argv);

}  // namespace vesk::app
