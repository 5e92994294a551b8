#include "Cli.hpp"

namespace vesk::app {

int runCommandLine(int, char**) { return 2; }

}  // namespace vesk::app
