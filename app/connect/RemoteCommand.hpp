// `vesk connect HOST -- COMMAND` with standard input that is not a terminal (a pipe, a
// file, a script's): as ssh does then, the command runs without a pseudo-terminal, its
// standard output and error pass through apart and byte for byte, standard input passes to
// it until its end, and its exit status becomes vesk's.
#pragma once

#include "hosts/RemoteHost.hpp"

#include <ostream>
#include <string>

namespace vesk::app {

// Runs `command` on `host`, reading `inFd` and writing `outFd` and `errFd`. The command's
// exit status; 255 when it reported none (a signal ended it), and 255 with a one-line
// "vesk: ..." reason on `err` when vesk could not run it to its end.
int runRemoteCommand(const std::string& host, const HostOptions& hosts, const std::string& command,
                     int inFd, int outFd, int errFd, std::ostream& err);

}  // namespace vesk::app
